/*
 * Tests stage_candidate, which takes a launcher payload archive from an HTTPS download or an
 * overlay directory and checks its declared size, byte count and SHA-256 digest. It then extracts
 * the archive, places it as a generation directory named by build identity, seals file modes, and
 * records a staged journal and recovery metadata without touching the active pointer. StagingTest
 * builds a data root with an active generation and pointer and serves a freshly built payload from
 * a local HTTPS server. request() returns a request that stages successfully, and each test
 * changes one part of it. The path helpers follow the staging layout: the downloaded archive is
 * named by its digest plus .tmp, and the extraction tree by its digest plus .d. The last test
 * covers the writability and pending-reboot preflights.
 */
#include "selfupdate/staging.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "selfupdate/build_identity.hpp"
#include "selfupdate/generation_fixture.hpp"
#include "selfupdate/pointer.hpp"
#include "selfupdate/recovery_metadata.hpp"
#include "support/file_bytes.hpp"
#include "support/https_server.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;
using catalog::ArchName;
using catalog::OsName;

// The payload path is the URL's own path: the route the server answers, and the relative path the
// overlay test places the archive under.
constexpr std::string_view payload_url = "https://client.ostrel.example/live/launcher.tar.gz";
constexpr std::string_view payload_path = "/live/launcher.tar.gz";
constexpr std::string_view target_version = "0.2.0";

// lstat reports a link's own mode rather than its target's; the mask keeps the permission, setuid,
// setgid and sticky bits.
unsigned staged_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A payload: a Linux generation (the launcher under its entry name and a receipt) as tar.gz.
struct StagedPayload {
  std::string gz;
  std::string identity;
};

// The identity is computed over the executable entry alone, and the receipt records it with the
// target version, so the archive's build-identity.json agrees with the candidate's build_identity.
StagedPayload make_payload(std::string_view executable_bytes) {
  const std::string entry = "ostrel-launcher.AppImage";
  const std::string identity =
      canonical_build_identity({InventoryEntry{entry, std::string(executable_bytes)}});
  const std::string receipt =
      fmt::format(R"({{"version":"{}","target":"ostrel-launcher-v1","os":"linux",)"
                  R"("arch":"x86_64","build_identity":"{}"}})",
                  target_version, identity);
  testing::TarWriter tar;
  // The executable is archived as 0755; staging later seals it to 0555.
  tar.file(entry, executable_bytes, 0755).file("build-identity.json", receipt).end();
  return {tar.gzipped(), identity};
}

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path active_dir = tree / "installs" / "launcher-generations" / "active";
    // The active generation holds different bytes from the payload, so the source and target
    // identities differ.
    active_identity =
        testing::write_linux_generation(active_dir, {{"ostrel-launcher.AppImage", "old build"}});
    ASSERT_TRUE(write_pointer_phases(layout(), GenerationSlot{active_dir.string(), active_identity},
                                     std::nullopt));
    payload = make_payload("new build bytes");
    server.route(std::string(payload_path), testing::Route::ok(payload.gz));
  }

  SelfUpdateLayout layout() const { return SelfUpdateLayout::of_data_root(tree.path()); }

  StageRequest request() const {
    // Every field is set to pass: digest and size come from the served bytes, rollout is full and
    // enrolled, there is no overlay, and the fixed time and parent pid must be echoed by the
    // journal.
    return {.layout = layout(),
            .candidate = {.version = std::string(target_version),
                          .url = std::string(payload_url),
                          .sha256 = sha256_hex(payload.gz),
                          .build_identity = payload.identity,
                          .release_sequence = 4,
                          .rollout_fraction = 1,
                          .machine_roll = 0.5,
                          .size = payload.gz.size(),
                          .enrolled = true,
                          .required = false,
                          .update_available = true},
            .operation_id = "op-selfup-1-00000000000000000000000000000001",
            .channel = "live",
            .artifact_overlay_dir = std::nullopt,
            .now_unix = 1'700'000'000,
            .parent_pid = 4242,
            .os = OsName::linux,
            .arch = ArchName::x86_64,
            .fetch = server.fetch_config()};
  }

  fs::path staging_dir() const { return selfupdate_staging_dir(layout()); }
  fs::path archive() const { return staging_dir() / (sha256_hex(payload.gz) + ".tmp"); }
  fs::path staged_tree() const { return staging_dir() / (sha256_hex(payload.gz) + ".d"); }

  testing::TempTree tree;
  testing::HttpsServer server;
  std::string active_identity;
  StagedPayload payload;
};

TEST_F(StagingTest, PlacesSealsAndRecordsTheGeneration) {
  // The pointer bytes are saved so the test can show staging leaves them untouched.
  const std::string pointer_before = testing::read_bytes(tree / pointer_file_name);
  auto journal = stage_candidate(request());
  ASSERT_TRUE(journal) << journal.error().message();

  const fs::path generation = layout().generation_dir(payload.identity);
  EXPECT_EQ(journal->state, "staged");
  EXPECT_EQ(journal->source_version, "0.1.28");
  EXPECT_EQ(journal->target_version, target_version);
  EXPECT_EQ(journal->target_generation_path, generation.string());
  EXPECT_EQ(journal->source_build_identity, active_identity);
  EXPECT_EQ(journal->parent_pid, 4242u);
  EXPECT_FALSE(journal->nonce);
  // The stored journal is read back at the request's own time.
  auto stored = read_journal(layout(), 1'700'000'000);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *journal);
  auto metadata = read_recovery_metadata(layout());
  ASSERT_TRUE(metadata && *metadata);
  EXPECT_EQ((*metadata)->artifact_digest, sha256_hex(payload.gz));
  EXPECT_EQ((*metadata)->active_pointer_path, (tree / pointer_file_name).string());

  // Sealing leaves the executable read-and-execute for all and the receipt read-only, and both
  // temporary paths are gone afterwards.
  EXPECT_EQ(staged_mode(generation / "ostrel-launcher.AppImage"), 0555u);
  EXPECT_EQ(staged_mode(generation / "build-identity.json"), 0444u);
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_FALSE(fs::exists(staged_tree()));
  EXPECT_EQ(testing::read_bytes(tree / pointer_file_name), pointer_before);

  // Again: downloaded and extracted anew, the placed generation kept and resealed, fresh records.
  auto again = request();
  // A later time and a new operation id, so the second records can be told apart from the first.
  again.now_unix += 10;
  again.operation_id = "op-selfup-2-00000000000000000000000000000002";
  auto second = stage_candidate(again);
  ASSERT_TRUE(second) << second.error().message();
  // Two requests in total: nothing is cached between runs, even though the generation already
  // exists.
  EXPECT_EQ(server.requests(std::string(payload_path)), 2u);
  EXPECT_FALSE(fs::exists(staged_tree()));
  EXPECT_EQ(staged_mode(generation / "ostrel-launcher.AppImage"), 0555u);
  auto metadata_again = read_recovery_metadata(layout());
  ASSERT_TRUE(metadata_again && *metadata_again);
  EXPECT_EQ((*metadata_again)->operation_id, again.operation_id);
  EXPECT_EQ(second->updated_at, again.now_unix);
}

TEST_F(StagingTest, ReadsThePayloadFromAnOverlay) {
  testing::write_bytes(tree / "overlay-live-launcher.tar.gz", payload.gz);
  fs::create_directories(tree / "overlay" / "live");
  // The archive sits under the overlay at the URL's path, live/launcher.tar.gz.
  fs::rename(tree / "overlay-live-launcher.tar.gz", tree / "overlay" / "live" / "launcher.tar.gz");
  auto from_overlay = request();
  from_overlay.artifact_overlay_dir = tree / "overlay";
  auto journal = stage_candidate(from_overlay);
  ASSERT_TRUE(journal) << journal.error().message();
  // With an overlay the server is never asked.
  EXPECT_EQ(server.requests(std::string(payload_path)), 0u);
}

TEST_F(StagingTest, UnusableDeclaredSizesAreRefusedBeforeAnythingIsCreated) {
  // A size of zero and one past payload_size_limit are refused before the staging directory exists
  // or any request is made.
  for (const std::uint64_t size : {std::uint64_t{0}, payload_size_limit + 1}) {
    auto declared = request();
    declared.candidate.size = size;
    auto refused = stage_candidate(declared);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().field("message"), "launcher payload declares an unusable size");
    EXPECT_FALSE(fs::exists(tree / "staging"));
  }
  EXPECT_EQ(server.requests(std::string(payload_path)), 0u);

  // The largest size is accepted; the short body then fails the count, not the declaration.
  auto largest = request();
  largest.candidate.size = payload_size_limit;
  // At exactly the limit the declaration passes and the download runs, but the much shorter body
  // fails the byte count, reporting both counts.
  auto short_body = stage_candidate(largest);
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().field("found"), fmt::format("{} bytes", payload.gz.size()));
  EXPECT_EQ(short_body.error().field("expected"), fmt::format("{} bytes", payload_size_limit));
  EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(StagingTest, ByteCountAndDigestMismatches) {
  // With one byte too many, "larger" is reported instead of a count, and the partial archive is
  // left in place.
  server.route(std::string(payload_path), testing::Route::ok(payload.gz + "x"));
  auto larger = stage_candidate(request());
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().field("artifact"), payload_url);
  EXPECT_EQ(larger.error().field("found"), "larger");
  EXPECT_TRUE(fs::exists(archive()));

  // With one byte too few, the exact count is reported and the archive is removed.
  server.route(std::string(payload_path),
               testing::Route::ok(payload.gz.substr(0, payload.gz.size() - 1)));
  auto fewer = stage_candidate(request());
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().field("found"), fmt::format("{} bytes", payload.gz.size() - 1));
  EXPECT_FALSE(fs::exists(archive()));

  server.route(std::string(payload_path), testing::Route::ok(payload.gz));
  auto off_by_one = request();
  // Flipping the last hex digit between 0 and 1 gives a digest one character off; the mismatch
  // reports both values and leaves neither an archive nor a generation.
  off_by_one.candidate.sha256.back() = off_by_one.candidate.sha256.back() == '0' ? '1' : '0';
  auto digest = stage_candidate(off_by_one);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().field("operation_id"), "self-update");
  EXPECT_EQ(digest.error().field("expected"), off_by_one.candidate.sha256);
  EXPECT_EQ(digest.error().field("found"), sha256_hex(payload.gz));
  EXPECT_FALSE(fs::exists(staging_dir() / (off_by_one.candidate.sha256 + ".tmp")));
  EXPECT_FALSE(fs::exists(layout().generation_dir(payload.identity)));
}

TEST_F(StagingTest, APlacedGenerationFailingVerificationBlocksItsBuild) {
  const fs::path generation = layout().generation_dir(payload.identity);
  // A generation already at the payload's identity path but holding other bytes fails
  // verification, so staging stops after extraction, keeping the extracted tree and writing no
  // journal.
  testing::write_linux_generation(generation, {{"ostrel-launcher.AppImage", "tampered"}}, "0.2.0");
  auto blocked = stage_candidate(request());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().field("operation_id"), "self-update") << blocked.error().message();
  EXPECT_TRUE(fs::exists(staged_tree()));
  EXPECT_FALSE(fs::exists(tree / "self-update-journal.json"));
}

TEST_F(StagingTest, HostilePayloadPlacesNothing) {
  testing::TarWriter tar;
  // A tar type '2' entry is a symbolic link, here pointing to an absolute path; since digest and
  // size match, only the archive check can refuse it.
  tar.file("ostrel-launcher.AppImage", "x")
      .add({.name = "link", .type = '2', .link_name = "/etc"})
      .end();
  const std::string gz = tar.gzipped();
  server.route(std::string(payload_path), testing::Route::ok(gz));
  auto hostile = request();
  hostile.candidate.sha256 = sha256_hex(gz);
  hostile.candidate.size = gz.size();
  auto refused = stage_candidate(hostile);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().field("message").starts_with("payload archive rejected: "));
  // Neither a generation nor an extraction tree survives the refusal.
  EXPECT_FALSE(fs::exists(tree / "installs" / "launcher-generations" / payload.identity));
  EXPECT_FALSE(fs::exists(staging_dir() / (sha256_hex(gz) + ".d")));
}

TEST_F(StagingTest, PreflightNamesTheDirectoryThatCannotBeWritten) {
  ASSERT_TRUE(preflight_writable(layout()));
  // The preflight's probe name contains the process id, so occupying it with a directory makes the
  // preflight's write fail.
  const std::string probe = fmt::format(".selfupdate-writable.{}", ::getpid());
  fs::create_directories(tree / probe);
  auto refused = preflight_writable(layout());
  ASSERT_FALSE(refused);
  // The message names the data root as the read-only install location.
  EXPECT_TRUE(refused.error().message().starts_with(
      fmt::format("io error: self-update preflight: install location is read-only at {}: ",
                  tree.path().string())))
      << refused.error().message();
  // The probe is not left behind in the generations directory.
  EXPECT_FALSE(fs::exists(tree / "installs" / "launcher-generations" / probe));
  // The pending-reboot preflight passes on this tree.
  EXPECT_TRUE(preflight_pending_reboot(layout()));
}

}  // namespace
}  // namespace launcher::selfupdate
