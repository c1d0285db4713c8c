// The runtime store end to end on real files: acquisition, revalidation, the smoke gate with real
// child processes, the cache root's admission and the per-digest locks, with the archive served
// from memory.
#include "runtime/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "runtime/fake_runtime.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/memory_fetcher.hpp"
#include "support/open_descriptors.hpp"
#include "support/owner_fixtures.hpp"
#include "support/temp_tree.hpp"
#include "support/zip_writer.hpp"

namespace launcher::runtime {
namespace {

using testing::FakeRuntime;

// Owns one isolated store setup per test: a temp tree, a store rooted in it whose events go to a
// log, an in-memory fetcher and an owner state whose leases the gate consults. Each test or case
// builds a fresh setup, so downloads, events and leases never carry over between cases.
struct StoreSetup {
  // The smoke timings default to the roomy ones. The hang cases pass the short ones so that a
  // hanging java is cut off quickly.
  explicit StoreSetup(VersionRunTimings smoke_timings = testing::roomy_smoke_timings())
      : store(testing::test_runtime_store(root, smoke_timings).with_events(events.sink())) {}

  testing::TempTree tree;
  // The cache root sits one level below the temp tree, so the store's admission has to create it
  // on first use.
  std::filesystem::path root = tree / "runtimes";
  testing::EventLog events;
  // Tests replace this store freely: with hooks, with other timings or with a store built without
  // the event sink.
  RuntimeStore store;
  testing::MemoryFetcher fetcher;
  // Shared between the test and the gate. The lease helpers below lock its mutex, so leases taken
  // from the test thread are seen under the same lock the store's gate uses.
  owner::SharedOwnerState state = testing::fresh_shared_state();
  // Declared after `state`, which it is built from.
  ProtectionGate gate{state};
  // "runtime-test" is the operation id that errors raised inside an acquisition carry. Tests that
  // set the cancel flag set it on this shared flag.
  RuntimeOpts opts{"runtime-test", install::make_cancel_flag()};

  // Registers the archive under the descriptor's URL. Without this call, every resolution that
  // reaches a download finds nothing to fetch.
  void serve(const FakeRuntime& runtime) { fetcher.serve(runtime.descriptor.url, runtime.archive); }
  std::expected<RuntimeResolution, CoreError> resolve(const FakeRuntime& runtime) {
    // Every resolution goes through the same fetcher, options and gate, so `downloads()` counts
    // fetches across all resolutions of one setup.
    return store.resolve_raw(testing::request_for(runtime.descriptor), fetcher, opts, gate);
  }
  // Counts every fetch the fetcher served. The tests read this as the number of downloads,
  // including failed acquisitions.
  std::size_t downloads() const { return fetcher.fetched().size(); }
  // Leases the digest under the fixed holder "instance-1". While held, the tests expect reconcile
  // and smoke-gated teardown of that digest to be refused.
  void protect(const std::string& digest) {
    const std::lock_guard lock(state->mutex);
    state->state.acquire_runtime_lease({digest, "instance-1"});
  }
  // Releases by holder name, so it undoes whatever `protect` or `protect_when_committed` leased
  // for "instance-1".
  void unprotect() {
    const std::lock_guard lock(state->mutex);
    state->state.release_runtime_lease("instance-1");
  }
  // A launch leases the runtime right after its tree and record are committed.
  void protect_when_committed() {
    // Replaces the whole event sink, so events no longer reach `events` after this call. The
    // lambda captures `this`, so the setup must not be copied or moved while the store is in use.
    store = store.with_events([this](const RuntimeEvent& event) {
      // Only Committed triggers the lease. The smoke that follows then runs on a protected
      // runtime, and its failure must not tear the runtime down.
      if (event.kind == RuntimeEvent::Kind::Committed) protect(event.digest);
    });
  }
  // The runtime tree lives directly under the root, named by the descriptor's sha256.
  std::filesystem::path runtime_dir(const FakeRuntime& r) const {
    return root / r.descriptor.sha256;
  }
  // The completion record is a sibling of the runtime directory: `<sha256>.completion.json` in the
  // root.
  std::filesystem::path record(const FakeRuntime& r) const {
    return root / (r.descriptor.sha256 + ".completion.json");
  }
  // Nothing of an acquisition stays: no runtime, no record, no work directory.
  void expect_no_trace(const FakeRuntime& r) const {
    // `symlink_status` does not follow links, so a dangling link or a planted file at the runtime
    // name still counts as a trace.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(runtime_dir(r))));
    EXPECT_FALSE(std::filesystem::exists(record(r)));
    // The staging directory need not exist when an acquisition failed before creating it. If it
    // does exist, it must hold nothing.
    if (std::filesystem::exists(root / "staging")) {
      EXPECT_TRUE(std::filesystem::is_empty(root / "staging"));
    }
  }
  RuntimeCompletion read_record(const FakeRuntime& r) const {
    // Reads the record as raw text and parses it with the same `read_completion` the tests compare
    // against. That way a record is judged by the parser, not by its bytes.
    std::ifstream in(record(r));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto parsed = read_completion(text);
    // A parse failure is recorded as a test failure. The empty completion returned then makes the
    // caller's expectations fail too, instead of crashing the test.
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : RuntimeCompletion{};
  }
};

// Builds the exact error a protected runtime's failed smoke is expected to return. The tests
// compare it whole, kind and message, against the store's error.
CoreError smoke_teardown_refusal(const FakeRuntime& runtime) {
  return CoreError::conflict("runtime " + runtime.descriptor.sha256 +
                             " is protected by a live lease, reservation, or recovery barrier; "
                             "refusing smoke-gated teardown");
}

// One acquisition downloads, commits and smoke-tests. A second resolution of the same descriptor
// only revalidates: it returns an equal result, emits no event and fetches nothing.
TEST(RuntimeStoreTest, AcquiresOnceThenRevalidatesWithoutDownloading) {
  StoreSetup s;
  const FakeRuntime runtime = testing::fake_runtime();
  s.serve(runtime);
  const std::string& digest = runtime.descriptor.sha256;

  auto first = s.resolve(runtime);
  ASSERT_TRUE(first) << first.error().debug();
  // The resolution carries the digest, the java path below the runtime directory, the version and
  // the file count. Here the default fake runtime holds 3 files.
  EXPECT_EQ(*first, (RuntimeResolution{digest, s.root / digest / "bin/java", "17.0.9", 3}));
  // Order matters: the inventory is matched (3 files) before the commit, and the smoke passes only
  // after the commit.
  EXPECT_EQ(s.events.take(),
            (std::vector<RuntimeEvent>{{RuntimeEvent::Kind::InventoryMatched, digest, 3},
                                       {RuntimeEvent::Kind::Committed, digest},
                                       {RuntimeEvent::Kind::SmokePassed, digest}}));
  const RuntimeCompletion record = s.read_record(runtime);
  // A fresh acquisition writes schema 2 with the smoke marked passed. `files.front()` being
  // bin/java shows the record's inventory order.
  EXPECT_EQ(record.schema, 2u);
  EXPECT_TRUE(record.smoke_passed);
  EXPECT_EQ(record.files.front().name, "bin/java");
  EXPECT_TRUE(std::filesystem::is_empty(s.root / "staging"));
  // The per-digest lock file `<sha256>.lock` is left in the root after the acquisition ends.
  EXPECT_TRUE(std::filesystem::is_regular_file(s.root / (digest + ".lock")));

  auto second = s.resolve(runtime);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(*second, *first);
  // Still one fetch in total, so the second resolution revalidated the committed tree instead of
  // downloading.
  EXPECT_EQ(s.downloads(), 1u);
  EXPECT_TRUE(s.events.take().empty());
}

TEST(RuntimeStoreTest, BadArchivesLeaveNoTrace) {
  using testing::TarWriter;
  using testing::ZipMember;
  // Every case below is derived from this good runtime, so each differs from an acceptable archive
  // in one respect only.
  const FakeRuntime good = testing::fake_runtime();
  // Where a planted link points: nothing may ever be written through it.
  const testing::TempTree outside;
  // Each case either expects a VerificationMismatch, checked by artifact and optionally by
  // expected/found, or expects a message prefix for any other refusal.
  struct Case {
    const char* what;
    std::function<FakeRuntime()> make;
    std::string artifact;  // of the VerificationMismatch; empty for another refusal
    std::string expected;
    std::string found;
    std::string message;  // a prefix of the other refusal's message
  };
  // Serves one archive but claims another runtime's file list. The archive's own digest still
  // matches, so only the extracted inventory check can refuse it.
  auto with_descriptor_of = [&](FakeRuntime served, const FakeRuntime& described) {
    served.descriptor.files = described.descriptor.files;
    return served;
  };
  // The good runtime's descriptor, but for another (correctly digested) archive.
  auto serving = [&](std::string archive) {
    // Recomputing sha256 and size makes the archive pass the download check. These cases then test
    // extraction and inventory, not the digest.
    FakeRuntime r = good;
    r.archive = std::move(archive);
    r.descriptor.sha256 = crypto::sha256_hex(r.archive);
    r.descriptor.size = r.archive.size();
    return r;
  };
  auto zip_of = [&](const std::vector<ZipMember>& members) {
    return serving(testing::zip_archive(members));
  };
  auto unsafe_name = [](std::string_view reason) {
    return "io error: invalid argument for 'resolve_runtime': archive member rejected: artifact "
           "name rejected: " +
           std::string(reason);
  };
  const std::string refused_member = "io error: refusing non-regular ";
  const std::string over_limit = "invalid argument for 'resolve_runtime': runtime member ";
  const std::vector<Case> cases = {
      {"wrong digest",
       [&] {
         FakeRuntime r = good;
         // A well-formed 64-hex digest that the archive does not hash to. The download check must
         // reject it as a runtime-archive mismatch.
         r.descriptor.sha256 = std::string(64, 'a');
         return r;
       },
       "runtime-archive", "", "", ""},
      {"size one short",
       [&] {
         FakeRuntime r = good;
         // A correct digest but a declared size one byte smaller than the archive, also expected
         // as a runtime-archive mismatch.
         r.descriptor.size -= 1;
         return r;
       },
       "runtime-archive", "", "", ""},
      {"one file more",
       [&] {
         // The first three files' content matches the three-file inventory built in the next case,
         // plus lib/extra. The expected/found fields then read 3 authenticated and 4 extracted
         // files.
         return with_descriptor_of(
             testing::fake_runtime_of({{"bin/java", testing::java_banner_script("17.0.9")},
                                       {"release", "JAVA_VERSION=\"17.0.9\"\n"},
                                       {"lib/modules", std::string(3000, 'm')},
                                       {"lib/extra", "x"}}),
             good);
       },
       "runtime", "3 authenticated runtime files", "4 extracted runtime files", ""},
      {"one digest off",
       [&] {
         // lib/modules keeps its 3000-byte size, but its last byte becomes 'M'. The counts match,
         // 3 and 3, so only the per-file digest can catch it.
         return with_descriptor_of(
             testing::fake_runtime_of({{"bin/java", testing::java_banner_script("17.0.9")},
                                       {"release", "JAVA_VERSION=\"17.0.9\"\n"},
                                       {"lib/modules", std::string(2999, 'm') + "M"}}),
             good);
       },
       "runtime", "3 authenticated runtime files", "3 extracted runtime files", ""},
      {"escaping member",
       [&] {
         // The first member is harmless. The second climbs out with "../", and the refusal must
         // come before anything is written outside staging.
         return serving(TarWriter().file("jdk/bin/java", "x").file("../x", "y").end().gzipped());
       },
       "", "", "", unsafe_name("runtime file name escapes its scope")},
      {"truncated gzip", [&] { return serving(good.archive.substr(0, good.archive.size() / 2)); },
       "", "", "", "io error: staged member write failed: "},
      {"tar symlink then a file through it",
       [&] {
         // A symlink member pointing into `outside`, followed by a file whose path goes through
         // it. The symlink itself must be refused, and `outside` must stay empty.
         return serving(
             TarWriter()
                 .file("jdk/bin/java", "x")
                 .add({.name = "jdk/lib", .type = '2', .link_name = outside.path().string()})
                 .file("jdk/lib/planted", "y")
                 .end()
                 .gzipped());
       },
       "", "", "", refused_member + "tar member 'jdk/lib' (Symlink)"},
      {"tar member longer than declared",
       [&] {
         // The header declares 10 bytes but 4096 follow. The tar reader must fail on the entry
         // instead of extracting it.
         return serving(TarWriter()
                            .add({.name = "jdk/lib/modules",
                                  .data = std::string(4096, 'x'),
                                  .declared_size = 10})
                            .end()
                            .gzipped());
       },
       "", "", "", "io error: tar entry unreadable: "},
      {"tar member over the size limit",
       [&] {
         // Declares 1073741825 bytes, one more than the 1073741824-byte limit. The refusal must
         // come from the header alone, since only one byte of data is present.
         return serving(
             TarWriter()
                 .add({.name = "jdk/lib/modules", .data = "x", .declared_size = 1'073'741'825})
                 .end()
                 .gzipped());
       },
       "", "", "", over_limit + "size 1073741825 exceeds the 1073741824 byte limit"},
      {"tar with one file over the count limit",
       [&] {
         TarWriter tar;
         // The loop runs from 0 to 10000 inclusive: 10001 files, one over the 10000-file limit.
         for (int i = 0; i <= 10'000; ++i) tar.file(fmt::format("jdk/lib/f{}", i), "");
         return serving(tar.end().gzipped());
       },
       "", "", "", over_limit + "count exceeds the 10000 file limit"},
      {"zip escaping member",
       [&] {
         // The same escape through zip: the "../x" member must be refused by name.
         return zip_of({ZipMember::unix_made("jdk/bin/java", "x", 0100755),
                        ZipMember::unix_made("../x", "y", 0100644)});
       },
       "", "", "", "io error: refusing unsafe zip member '../x'"},
      {"zip absolute member",
       [&] { return zip_of({ZipMember::unix_made("/etc/x", "y", 0100644)}); }, "", "", "",
       "io error: refusing unsafe zip member '/etc/x'"},
      {"zip symlink",
       [&] {
         // The Unix mode 0120777 makes this entry a symlink (the refusal message shows it as mode
         // 120777). Its target is `outside`, which the planted member would write through.
         return zip_of({ZipMember::unix_made("jdk/lib", outside.path().string(), 0120777),
                        ZipMember::unix_made("jdk/lib/planted", "y", 0100644)});
       },
       "", "", "", refused_member + "zip member 'jdk/lib' (mode 120777)"},
      {"zip encrypted member",
       [&] {
         ZipMember encrypted = ZipMember::unix_made("jdk/bin/java", "x", 0100755);
         // Sets bit 0 of the zip general-purpose flags, the encryption bit in the zip format. The
         // reader is expected to refuse the entry as unreadable.
         encrypted.flags = 1;
         return zip_of({encrypted});
       },
       "", "", "", "io error: zip entry unreadable: "},
      {"zip member inflating past its declared size",
       [&] {
         // 4 MiB of zeros compress to very little but inflate well past the declared 1024 bytes.
         ZipMember bomb =
             ZipMember::unix_made("jdk/lib/modules", std::string(4 << 20, '\0'), 0100644);
         // With 1024 declared, the expected message shows inflation stopping at byte 1025. It
         // stops one byte past the declaration, not after the full 4 MiB.
         bomb.declared_size = 1024;
         return zip_of({bomb});
       },
       "", "", "", "io error: zip member 'jdk/lib/modules' stream ended at 1025 of 1024 bytes"},
      {"damaged zip",
       [&] {
         const std::string zip =
             testing::zip_archive({ZipMember::unix_made("jdk/bin/java", "x", 0100755)});
         // Dropping the last 10 bytes damages the archive's tail, so the zip cannot even be
         // opened.
         return serving(zip.substr(0, zip.size() - 10));
       },
       "", "", "", "io error: zip open failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreSetup s;
    // Flushing is not what these cases are about, and ten thousand flushes would dominate.
    s.store = s.store.with_sync_hook([]() -> files::IoResult<void> { return {}; });
    const FakeRuntime runtime = c.make();
    s.serve(runtime);
    auto resolved = s.resolve(runtime);
    ASSERT_FALSE(resolved);
    const CoreError& e = resolved.error();
    if (!c.artifact.empty()) {
      ASSERT_EQ(e.kind(), CoreError::Kind::VerificationMismatch) << e.debug();
      // Compares only the artifact's prefix, so "runtime" also matches longer artifact names that
      // begin with it.
      EXPECT_EQ(e.field("artifact").substr(0, c.artifact.size()), c.artifact);
      EXPECT_EQ(e.field("operation_id"), "runtime-test");
      if (!c.expected.empty()) {
        EXPECT_EQ(e.field("expected"), c.expected);
        EXPECT_EQ(e.field("found"), c.found);
      }
    } else {
      EXPECT_TRUE(e.message().starts_with(c.message)) << e.message();
    }
    // Every bad archive is downloaded exactly once. The refusal happens after the fetch, and
    // nothing is retried.
    EXPECT_EQ(s.downloads(), 1u);
    s.expect_no_trace(runtime);
    EXPECT_TRUE(s.events.take().empty());
    // No case may write anything into `outside`, whether through a planted link or an escaping
    // name.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  }
}

// After a good acquisition, the committed tree is damaged in one way per case. The next resolution
// must refuse it, keep the record and never re-download. The one exception is an added empty
// directory, which revalidation accepts.
TEST(RuntimeStoreTest, ChangedCachedRuntimesAreRefusedNeverRepaired) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> damage;
    std::string message_part;  // in the error's debug form
  };
  const std::vector<Case> cases = {
      {"changed byte",
       [](const fs::path& dir) {
         // Opening with in|out keeps the file's length and overwrites its first byte, so the size
         // stays 3000 while the digest changes.
         std::ofstream(dir / "lib/modules", std::ios::in | std::ios::out) << "X";
       },
       "lib/modules: size=3000/sha256="},
      {"added file", [](const fs::path& dir) { std::ofstream(dir / "lib/added") << "a"; },
       "4 files present"},
      {"empty directory added (accepted)",
       [](const fs::path& dir) { fs::create_directory(dir / "empty"); }, ""},
      {"file turned link",
       [](const fs::path& dir) {
         fs::remove(dir / "release");
         fs::create_symlink("/etc/hostname", dir / "release");
       },
       "non-regular entries: release"},
      {"hard link inside",
       [](const fs::path& dir) {
         // The hard link is made outside the runtime directory, yet it raises release's link
         // count. The tree walk then reports release as non-regular.
         fs::create_hard_link(dir / "release", dir.parent_path() / "outside-link");
       },
       "non-regular entries: release"},
      {"directory gone", [](const fs::path& dir) { fs::remove_all(dir); },
       "committed runtime unreadable; refusing: "},
      {"directory linked",
       [](const fs::path& dir) {
         // Moves the real tree aside and puts a directory symlink at its name, so the contents
         // still match when read through the link.
         fs::rename(dir, dir.parent_path() / "moved");
         fs::create_directory_symlink(dir.parent_path() / "moved", dir);
       },
       "refusing non-directory runtime entry at "},
  };
  for (const auto& c : cases) {
    StoreSetup s;
    const FakeRuntime runtime = testing::fake_runtime();
    s.serve(runtime);
    ASSERT_TRUE(s.resolve(runtime));
    c.damage(s.runtime_dir(runtime));
    auto again = s.resolve(runtime);
    // An empty message_part marks the accepted case, where the resolution must succeed.
    if (c.message_part.empty()) {
      EXPECT_TRUE(again) << c.what << again.error().debug();
    } else {
      ASSERT_FALSE(again) << c.what;
      EXPECT_NE(again.error().debug().find(c.message_part), std::string::npos)
          << c.what << ": " << again.error().debug();
      // The record survives every refusal. A damaged runtime is left for inspection instead of
      // being rebuilt over.
      EXPECT_TRUE(fs::exists(s.record(runtime))) << c.what;
    }
    // One fetch per case: neither a refusal nor the accepted case downloads again.
    EXPECT_EQ(s.downloads(), 1u) << c.what;
  }
}

// Rewrites the genuine record with one field changed per case. An archive identity that differs
// (schema, size or version), or an inventory out of order, must be refused. A build suffix on the
// version is accepted.
TEST(RuntimeStoreTest, RecordsThatBindAnotherIdentityAreRefused) {
  StoreSetup s;
  const FakeRuntime runtime = testing::fake_runtime();
  s.serve(runtime);
  ASSERT_TRUE(s.resolve(runtime));
  const RuntimeCompletion pristine = s.read_record(runtime);
  struct Case {
    const char* what;
    std::function<void(RuntimeCompletion&)> change;
    // The expected "found" field of the refusal. Empty means the changed record must still
    // resolve.
    std::string found;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"schema 3", [](auto& r) { r.schema = 3; },
       "completion record binds a different archive identity"},
      {"size off", [](auto& r) { r.archive_size += 1; },
       "completion record binds a different archive identity"},
      {"older version", [](auto& r) { r.version = "17.0.8"; },
       "completion record binds a different archive identity"},
      {"build suffix ignored", [](auto& r) { r.version = "17.0.9+99"; }, ""},
      {"files in another order", [](auto& r) { std::swap(r.files.front(), r.files.back()); },
       "completion inventory differs from the authenticated descriptor"},
  };
  for (const auto& c : cases) {
    RuntimeCompletion record = pristine;
    c.change(record);
    // Each case rewrites the same record file from the pristine copy, so changes never accumulate.
    std::ofstream(s.record(runtime), std::ios::trunc) << write_completion(record);
    auto again = s.resolve(runtime);
    if (c.found.empty()) {
      EXPECT_TRUE(again) << c.what << again.error().debug();
      continue;
    }
    ASSERT_FALSE(again) << c.what;
    EXPECT_EQ(again.error().field("found"), c.found) << c.what;
    // These refusals carry "resolve_runtime" as operation id, not the setup's "runtime-test".
    EXPECT_EQ(again.error().field("operation_id"), "resolve_runtime");
  }
  // A record cut off after its first key is not valid JSON and must be reported as corrupt.
  std::ofstream(s.record(runtime), std::ios::trunc) << "{\"schema\":";
  auto corrupt = s.resolve(runtime);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message().rfind(
                "io error: runtime completion record is corrupt; refusing: ", 0),
            0u)
      << corrupt.error().message();
  std::filesystem::remove(s.record(runtime));
  // A directory at the record's name cannot be read as a file, so the refusal comes from the read,
  // not from the parse.
  std::filesystem::create_directory(s.record(runtime));
  auto unreadable = s.resolve(runtime);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().message().find("runtime completion record read failed: "),
            std::string::npos);
  // Across all cases, the corrupt record and the unreadable one, the runtime was fetched only
  // once.
  EXPECT_EQ(s.downloads(), 1u);
}

// Puts something other than a genuine record file at the record's name: a symlink, a second hard
// link, a pipe, or a file over 8 MiB. Each must be refused without following it and without
// changing it. A file of exactly 8 MiB is accepted.
TEST(RuntimeStoreTest, RecordIsReadOnlyAsASmallRegularFileOfItsOwn) {
  namespace fs = std::filesystem;
  StoreSetup s;
  const FakeRuntime runtime = testing::fake_runtime();
  s.serve(runtime);
  ASSERT_TRUE(s.resolve(runtime));
  const std::string genuine = write_completion(s.read_record(runtime));
  // 8 MiB, 8388608 bytes, the size named in the over-limit message.
  constexpr std::size_t record_limit = 8 * 1024 * 1024;
  // The genuine record padded with trailing blanks to `size` bytes.
  auto padded = [&](std::size_t size) { return genuine + std::string(size - genuine.size(), ' '); };
  struct Case {
    const char* what;
    std::function<void(const fs::path& record)> plant;
    std::string message;  // a prefix of the refusal's message; empty: accepted
  };
  const std::string read_failed = "io error: runtime completion record read failed: ";
  const std::vector<Case> cases = {
      {"link to a genuine copy",
       [&](const fs::path& record) {
         std::ofstream(s.tree / "copy.json") << genuine;
         // The link's target is a valid record, so only the check on the file's type can refuse
         // it.
         fs::create_symlink(s.tree / "copy.json", record);
       },
       read_failed + "refusing non-regular file Link at "},
      {"second link of a genuine copy",
       [&](const fs::path& record) {
         std::ofstream(s.tree / "linked.json") << genuine;
         // The content is again genuine, but the record now has two names. It is expected to be
         // refused as "Hardlink".
         fs::create_hard_link(s.tree / "linked.json", record);
       },
       read_failed + "refusing non-regular file Hardlink at "},
      {"named pipe", [](const fs::path& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); },
       read_failed + "refusing non-regular file Special at "},
      {"one byte over the limit",
       [&](const fs::path& record) { std::ofstream(record) << padded(record_limit + 1); },
       read_failed + "completion record exceeds 8388608 bytes"},
      {"exactly the limit",
       [&](const fs::path& record) { std::ofstream(record) << padded(record_limit); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(s.record(runtime));
    c.plant(s.record(runtime));
    // The type found now is compared after the resolution, to show the store left the planted
    // entry as it was.
    const auto planted = fs::symlink_status(s.record(runtime)).type();
    // A pipe opened for reading would wait for a writer: one is supplied, late, so that a blocked
    // resolution ends (and fails the test) instead of hanging it.
    auto pending = std::async(std::launch::async, [&] { return s.resolve(runtime); });
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the record read blocked";
      // Opening the pipe for writing non-blocking gives the blocked reader a writer. The
      // descriptor closes at the end of this block, so the reader then sees end of file and the
      // future can complete.
      files::UniqueFd writer(::open(s.record(runtime).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    auto resolved = pending.get();
    if (c.message.empty()) {
      EXPECT_TRUE(resolved) << resolved.error().debug();
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_TRUE(resolved.error().message().starts_with(c.message)) << resolved.error().message();
    }
    // Refused, never repaired: the runtime and whatever stands at the record's name stay.
    EXPECT_EQ(fs::symlink_status(s.record(runtime)).type(), planted);
    // The runtime tree stays untouched even though its record was refused.
    EXPECT_TRUE(fs::is_regular_file(s.runtime_dir(runtime) / "bin/java"));
    EXPECT_EQ(s.downloads(), 1u);
  }
}

TEST(RuntimeStoreTest, RuntimeWhoseRecordCannotBeRemovedKeepsItsDirectory) {
  namespace fs = std::filesystem;
  StoreSetup s;
  const FakeRuntime runtime = testing::fake_runtime();
  s.serve(runtime);
  // The smoke test fails after something took the record's name that cannot be unlinked.
  s.store = s.store.with_smoke([&](const fs::path&) -> std::expected<std::string, CoreError> {
    fs::remove(s.record(runtime));
    fs::create_directory(s.record(runtime));
    return std::string("openjdk version \"11.0.2\" 2019-01-15\n");
  });
  auto failed = s.resolve(runtime);
  ASSERT_FALSE(failed);
  // The version in the banner disagrees with the descriptor's 17.0.9, which the store reports as a
  // VerificationMismatch.
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::VerificationMismatch) << failed.error().debug();
  // Teardown could not remove the directory at the record's name, so the runtime directory is kept
  // too (checked next).
  EXPECT_TRUE(fs::is_directory(s.record(runtime)));
  EXPECT_TRUE(fs::is_regular_file(s.runtime_dir(runtime) / "bin/java"));

  // Once the name is free, the directory left without a record is cleared by the next
  // acquisition.
  fs::remove(s.record(runtime));
  // An extra file in the kept tree shows that the next acquisition replaces the tree instead of
  // reusing it.
  std::ofstream(s.runtime_dir(runtime) / "left-behind") << "x";
  // A store without the failing smoke hook, so the rebuilt runtime can pass.
  s.store = testing::test_runtime_store(s.root);
  auto again = s.resolve(runtime);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_FALSE(fs::exists(s.runtime_dir(runtime) / "left-behind"));
  EXPECT_TRUE(s.read_record(runtime).smoke_passed);
  // The second acquisition fetches again: a tree without a record is not trusted.
  EXPECT_EQ(s.downloads(), 2u);
}

TEST(RuntimeStoreTest, FailedSmokeTearsDownUnlessProtected) {
  // A java that hangs runs far longer than the smoke's short deadline and than the bound on the
  // whole resolution: a resolution that waited for it instead of its deadline fails the bound.
  using namespace std::chrono_literals;
  constexpr auto hanging_resolution_bound = 300s;
  // `found_or_message` is searched anywhere in the error message, so it can match either the found
  // banner or the refusal text.
  struct Case {
    const char* what;
    std::string script;
    std::string found_or_message;
    bool hangs = false;
  };
  const std::vector<Case> cases = {
      {"exit 1", "#!/bin/sh\necho 'openjdk version \"17.0.9\"' >&2\nexit 1\n",
       "runtime smoke exited with status"},
      {"no version", "#!/bin/sh\necho 'hello there'\necho second\n", "hello there"},
      {"empty output", "#!/bin/sh\n", "<empty>"},
      {"another version", testing::java_banner_script("17.0.8"),
       "openjdk version \"17.0.8\" 2023-10-17"},
      {"output over the cap", "#!/bin/sh\nhead -c 70000 /dev/zero | tr '\\0' x\n", "65536"},
      {"hangs", "#!/bin/sh\nexec sleep 900\n", "timed out", true},
      {"descendant keeps the pipes",
       "#!/bin/sh\necho 'openjdk version \"17.0.9\"' >&2\n(sleep 900 &)\n", "timed out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const VersionRunTimings smoke_timings =
        c.hangs ? testing::short_smoke_timings() : testing::roomy_smoke_timings();
    StoreSetup s(smoke_timings);
    const FakeRuntime runtime = testing::fake_runtime(c.script);
    s.serve(runtime);
    const auto started = std::chrono::steady_clock::now();
    auto resolved = s.resolve(runtime);
    // Only the hang cases check the duration; the others end as soon as the script exits.
    if (c.hangs) EXPECT_LT(std::chrono::steady_clock::now() - started, hanging_resolution_bound);
    ASSERT_FALSE(resolved);
    EXPECT_NE(resolved.error().message().find(c.found_or_message), std::string::npos)
        << resolved.error().message();
    // An unprotected failed smoke removes the tree, the record and the staging contents.
    s.expect_no_trace(runtime);

    // Leased once committed: the runtime stays pending, and its smoke failure removes nothing.
    StoreSetup p(smoke_timings);
    p.serve(runtime);
    p.protect_when_committed();
    // Both attempts must give the same refusal. The second works on the pending tree left by the
    // first, so the fetch count stays at 1.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = p.resolve(runtime);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), smoke_teardown_refusal(runtime));
      EXPECT_TRUE(std::filesystem::is_directory(p.runtime_dir(runtime)));
      // The record stays pending, marked not passed, so a later resolution knows the smoke is
      // still owed.
      EXPECT_FALSE(p.read_record(runtime).smoke_passed);
    }
    EXPECT_EQ(p.downloads(), 1u);
  }
}

TEST(RuntimeStoreTest, TornDownRuntimeIsDownloadedAgain) {
  StoreSetup s;
  // The banner reports 11.0.2, so the smoke fails and the unprotected runtime is torn down.
  const FakeRuntime runtime = testing::fake_runtime(testing::java_banner_script("11.0.2"));
  s.serve(runtime);
  EXPECT_FALSE(s.resolve(runtime));
  EXPECT_FALSE(s.resolve(runtime));
  // Each failed attempt removed everything, so each one downloaded anew.
  EXPECT_EQ(s.downloads(), 2u);
}

// A runtime left pending by a leased smoke failure is later sealed by a second smoke alone. The
// tree is not fetched again, and only SmokePassed is emitted.
TEST(RuntimeStoreTest, PendingRecordIsSealedWithoutDownload) {
  StoreSetup s;
  const FakeRuntime runtime = testing::fake_runtime();
  s.serve(runtime);
  s.protect_when_committed();
  auto leased = s.resolve(runtime);
  ASSERT_FALSE(leased);
  EXPECT_EQ(leased.error(), smoke_teardown_refusal(runtime));
  // The lease made teardown refuse, so the record and tree stay behind as pending.
  EXPECT_FALSE(s.read_record(runtime).smoke_passed);
  s.unprotect();

  // An older record format is re-tested too, whatever it says.
  RuntimeCompletion older = s.read_record(runtime);
  // Schema 1 claiming a passed smoke: the store must run the smoke again instead of trusting the
  // claim.
  older.schema = 1;
  older.smoke_passed = true;
  std::ofstream(s.record(runtime), std::ios::trunc) << write_completion(older);

  testing::EventLog events;
  // A fresh log, so only the events of the sealing resolution are compared.
  s.store = s.store.with_events(events.sink());
  auto sealed = s.resolve(runtime);
  ASSERT_TRUE(sealed) << sealed.error().debug();
  EXPECT_EQ(s.downloads(), 1u);
  EXPECT_EQ(
      events.take(),
      (std::vector<RuntimeEvent>{{RuntimeEvent::Kind::SmokePassed, runtime.descriptor.sha256}}));
  const RuntimeCompletion record = s.read_record(runtime);
  // Sealing rewrites the record in the current schema 2, now with the smoke passed.
  EXPECT_EQ(record.schema, 2u);
  EXPECT_TRUE(record.smoke_passed);
  EXPECT_EQ(record.version, "17.0.9");
  ASSERT_TRUE(s.resolve(runtime));
  // Once sealed, resolving again is a plain revalidation with no events.
  EXPECT_TRUE(events.take().empty());
}

// A banner of just "17" is accepted for 17.0.0 and 17.0.0+35, and "17.1" for 17.1.0. The missing
// parts count as zero, and the build suffix is ignored.
TEST(RuntimeStoreTest, GeneralAvailabilityBannerMatchesItsFullVersion) {
  for (const auto& [banner, version] : std::vector<std::pair<std::string, std::string>>{
           {"17", "17.0.0"}, {"17", "17.0.0+35"}, {"17.1", "17.1.0"}}) {
    StoreSetup s;
    const FakeRuntime runtime = testing::fake_runtime(testing::java_banner_script(banner), version);
    s.serve(runtime);
    auto first = s.resolve(runtime);
    ASSERT_TRUE(first) << banner << " " << first.error().debug();
    ASSERT_TRUE(s.resolve(runtime));
    EXPECT_EQ(s.downloads(), 1u);
  }
  StoreSetup s;
  const FakeRuntime short_major =
      testing::fake_runtime(testing::java_banner_script("17"), "17.0.1");
  s.serve(short_major);
  EXPECT_FALSE(s.resolve(short_major));
}

// Covers what stands at the runtime's name before an acquisition: a stale tree, a file, a link or
// a lease. It also checks cancellation before the first wait.
TEST(RuntimeStoreTest, EntriesInTheWayAndProtectionBeforeAcquiring) {
  const FakeRuntime runtime = testing::fake_runtime();
  const std::string& digest = runtime.descriptor.sha256;
  {
    // A tree without a record, left by a stopped acquisition, is cleared and rebuilt.
    StoreSetup s;
    s.serve(runtime);
    // A tree with no record, as a stopped acquisition would leave. It must be cleared, not reused.
    std::filesystem::create_directories(s.root / digest / "bin");
    std::ofstream(s.root / digest / "bin/stale") << "x";
    ASSERT_TRUE(s.resolve(runtime));
    EXPECT_FALSE(std::filesystem::exists(s.root / digest / "bin/stale"));
  }
  for (bool link : {false, true}) {
    StoreSetup s;
    s.serve(runtime);
    std::filesystem::create_directories(s.root);
    if (link) {
      // A directory symlink at the runtime's name, pointing into the temp tree.
      std::filesystem::create_directory_symlink(s.tree.path(), s.root / digest);
    } else {
      std::ofstream(s.root / digest) << "x";
    }
    auto refused = s.resolve(runtime);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::io("refusing non-directory runtime entry at " +
                                             (s.root / digest).string()));
    // Both a file and a link at the runtime's name are refused before any fetch.
    EXPECT_EQ(s.downloads(), 0u);
  }
  {
    StoreSetup s;
    s.serve(runtime);
    // Leased before the resolution even starts, so the store refuses to reconcile the digest and
    // never downloads it.
    s.protect(digest);
    auto refused = s.resolve(runtime);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "conflict: runtime " + digest +
                  " is protected by a live lease, reservation, or recovery barrier; refusing "
                  "reconcile");
    EXPECT_EQ(s.downloads(), 0u);
  }
  {
    StoreSetup s;
    s.serve(runtime);
    // Cancelled before the call. The test expects the cancellation error, and the root was still
    // created.
    s.opts.cancel->store(true);
    auto cancelled = s.resolve(runtime);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), CoreError::cancelled("runtime-test"));
    EXPECT_TRUE(std::filesystem::is_directory(s.root));  // admitted before the first wait
  }
}

// The cache root is refused if it is itself a link or a file. Missing parents are created. A
// linked parent is accepted, and paths stay spelled through it.
TEST(RuntimeStoreTest, CacheRootAdmission) {
  const FakeRuntime runtime = testing::fake_runtime();
  testing::TempTree tree;
  tree.dir("real");
  tree.link("linked-root", "real");
  tree.file("file-root", "x");
  // Linked to the same real directory as linked-root, but used as a parent, not as the root
  // itself.
  tree.link("linked-parent", "real");
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"linked-root", "refusing linked runtime cache root at "},
           {"file-root", "refusing non-directory runtime cache root at "}}) {
    auto admitted = admit_cache_root(tree / name);
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error(), CoreError::io(message + (tree / name).string()));
  }
  // Three missing levels below the tree: admission creates all of them.
  auto deep = admit_cache_root(tree / "a/b/c/runtimes");
  ASSERT_TRUE(deep) << deep.error().debug();
  EXPECT_TRUE(std::filesystem::is_directory(tree / "a/b/c/runtimes"));

  // Through a linked parent: the lock file lands below the real directory, the paths handed out
  // keep the root as given.
  StoreSetup s;
  s.serve(runtime);
  // The root is named through the linked parent, so its real location is real/runtimes.
  s.store = testing::test_runtime_store(tree / "linked-parent/runtimes");
  auto resolved = s.resolve(runtime);
  ASSERT_TRUE(resolved) << resolved.error().debug();
  // The returned java path keeps the root as given, through linked-parent, not the resolved real
  // path.
  EXPECT_EQ(resolved->java_path,
            tree / "linked-parent/runtimes" / runtime.descriptor.sha256 / "bin/java");
  EXPECT_TRUE(std::filesystem::is_regular_file(tree / "real/runtimes" /
                                               (runtime.descriptor.sha256 + ".lock")));
}

// A fifo or a symlink planted at the lock file's name makes opening the lock fail. Nothing is
// created at the link's target, and nothing is fetched.
TEST(RuntimeStoreTest, LockFileIsNeverOpenedThroughALinkOrAPipe) {
  const FakeRuntime runtime = testing::fake_runtime();
  const std::string lock_name = runtime.descriptor.sha256 + ".lock";
  for (bool fifo : {false, true}) {
    StoreSetup s;
    s.serve(runtime);
    std::filesystem::create_directories(s.root);
    if (fifo) {
      ASSERT_EQ(::mkfifo((s.root / lock_name).c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(s.tree / "elsewhere", s.root / lock_name);
    }
    auto refused = s.resolve(runtime);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind("io error: runtime digest lock open failed: ", 0), 0u)
        << refused.error().message();
    EXPECT_FALSE(std::filesystem::exists(s.tree / "elsewhere"));
    EXPECT_EQ(s.downloads(), 0u);
  }
}

// How long a waiter takes to notice its cancellation is the product's timing, measured on a
// machine that may be loaded: within a slice, with room for the load.
TEST(SlowRuntimeStoreTest, WaiterForALockHeldByAnotherProcessIsCancelledWithinASlice) {
  using namespace std::chrono_literals;
  // The store is built with this slice as its timing. The test expects cancellation to be noticed
  // within it, plus room for load.
  constexpr auto slice = 50ms;
  constexpr auto loaded_reaction = slice + 10s;
  // Only a failure waits this long: a waiter that never notices its cancellation.
  constexpr auto failure_bound = 120s;
  StoreSetup s;
  const FakeRuntime runtime = testing::fake_runtime();
  s.serve(runtime);
  s.store = testing::test_runtime_store(s.root).with_timings({slice});
  std::filesystem::create_directories(s.root);
  const std::filesystem::path lock_path = s.root / (runtime.descriptor.sha256 + ".lock");
  // A handshake pipe: the child writes one byte once it holds the lock, so the waiter starts only
  // after the lock is taken.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  files::UniqueFd ready_read(ready[0]), ready_write(ready[1]);
  const pid_t holder = testing::spawn_child([&] {
    // The child takes an exclusive flock on the store's lock file. It then waits in pause() until
    // it is killed.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    (void)!::write(ready_write.get(), "x", 1);
    ::pause();
    return 0;
  });
  ASSERT_GT(holder, 0);
  // Closing the parent's write end means that a child which exits without writing yields end of
  // file here, instead of a read that blocks.
  ready_write.reset();
  char byte = 0;
  const bool held = ::read(ready_read.get(), &byte, 1) == 1;
  if (!held) {
    ::kill(holder, SIGKILL);
    testing::wait_child(holder);
    FAIL() << "the holder did not take the lock";
  }

  // The waiter records when it returned; the future's end waits for it.
  std::chrono::steady_clock::time_point returned_at;
  // `returned_at` is written on the async thread. `pending.get()` comes before the check that
  // reads it, and that ordering makes the write visible.
  auto pending = std::async(std::launch::async, [&] {
    auto result = s.resolve(runtime);
    returned_at = std::chrono::steady_clock::now();
    return result;
  });
  // Cancelled once it waits: it has opened the lock file the holder keeps locked.
  EXPECT_TRUE(testing::eventually([&] { return testing::descriptors_open_on(lock_path) > 0; },
                                  failure_bound));
  const auto cancelled_at = std::chrono::steady_clock::now();
  s.opts.cancel->store(true);
  // Waiting up to the failure bound: a waiter that honours its cancellation returns far sooner.
  const bool returned = pending.wait_for(failure_bound) == std::future_status::ready;
  // The holder's end frees the lock, so a waiter that ignores its cancellation ends too.
  ::kill(holder, SIGKILL);
  testing::wait_child(holder);
  // The holder was killed first, so this get cannot hang even if the waiter never returned by
  // itself.
  auto waited = pending.get();
  ASSERT_TRUE(returned) << "the waiter never noticed its cancellation";
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), CoreError::cancelled("runtime-test"));
  EXPECT_LT(returned_at - cancelled_at, loaded_reaction);
  // The lock file stays after a cancelled wait; only the acquisition ends.
  EXPECT_TRUE(std::filesystem::exists(lock_path));
  EXPECT_EQ(s.downloads(), 0u);
}

// Eight threads alternate between two separate stores on one root, each with its own operation id.
// All must get equal resolutions from a single download, so the two stores coordinate through what
// they share on disk.
TEST(RuntimeStoreTest, TwoStoresOnOneRootDownloadOnce) {
  StoreSetup s;
  const FakeRuntime runtime = testing::fake_runtime();
  s.serve(runtime);
  const RuntimeStore first = testing::test_runtime_store(s.root);
  const RuntimeStore second = testing::test_runtime_store(s.root);
  std::vector<std::expected<RuntimeResolution, CoreError>> results(
      8, std::unexpected(CoreError::io("")));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      const RuntimeStore& store = i % 2 == 0 ? first : second;
      // Each thread writes only its own slot, so the vector needs no lock. The fetcher and gate
      // are shared by all eight.
      results[i] = store.resolve_raw(testing::request_for(runtime.descriptor), s.fetcher,
                                     RuntimeOpts{"runtime-" + std::to_string(i)}, s.gate);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, *results.front());
  }
  // One fetch for eight resolutions across two store objects.
  EXPECT_EQ(s.downloads(), 1u);
}

// The store as the system builds it waits the full 30 seconds for a `java -version` that hangs,
// and no longer than that with room for a loaded machine: the java hangs far longer.
TEST(SlowRuntimeSmokeTest, HangingJavaIsStoppedAtTheRealDeadlineAndTornDown) {
  using namespace std::chrono_literals;
  constexpr auto real_deadline = 30s;
  constexpr auto loaded_margin = 60s;
  StoreSetup s;
  // The smoke starts once the runtime is committed: measured from there.
  std::optional<std::chrono::steady_clock::time_point> committed_at;
  // A store built from the root alone, with no test timings, so the real deadline applies. Its
  // only hook records the commit time.
  s.store = RuntimeStore(s.root).with_events([&](const RuntimeEvent& event) {
    if (event.kind == RuntimeEvent::Kind::Committed)
      committed_at = std::chrono::steady_clock::now();
  });
  // The script replaces itself with a 900-second sleep, far past the 30-second deadline.
  const FakeRuntime runtime = testing::fake_runtime("#!/bin/sh\nexec sleep 900\n");
  s.serve(runtime);
  auto resolved = s.resolve(runtime);
  const auto returned_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(resolved);
  // The exact error names the 30-second deadline.
  EXPECT_EQ(resolved.error(), CoreError::io("runtime smoke timed out after 30 seconds"));
  ASSERT_TRUE(committed_at);
  // Measured from the commit, since the smoke cannot start earlier. The smoke must last at least
  // the full deadline, and at most the deadline plus the margin.
  EXPECT_GE(returned_at - *committed_at, real_deadline);
  EXPECT_LT(returned_at - *committed_at, real_deadline + loaded_margin);
  // Timeout is a failed smoke, and with no lease it tears down everything of the acquisition.
  s.expect_no_trace(runtime);
}

}  // namespace
}  // namespace launcher::runtime
