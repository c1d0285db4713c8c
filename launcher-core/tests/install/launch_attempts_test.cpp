// Launch attempts, leases and crash quarantine on real activation records and real generations.

#include "install/launch_attempts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <regex>

#include "catalog/syntax.hpp"
#include "install/store.hpp"
#include "owner/state.hpp"
#include "support/log_capture.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"
#include "trust/receipt.hpp"

namespace launcher::install {

// Verdicts in failure messages as "Counted(2)", "Quarantined(330)" or "NotActive".
void PrintTo(const CrashVerdict& verdict, std::ostream* out) {
  // The names are indexed by the enum's integer value, so their order must follow Kind's
  // numbering.
  constexpr const char* names[] = {"Counted", "Quarantined", "NotActive"};
  *out << names[static_cast<int>(verdict.kind)];
  // NotActive carries no value, so nothing is printed in parentheses for it.
  if (verdict.kind != CrashVerdict::Kind::NotActive) *out << "(" << verdict.value << ")";
}

namespace {

using Kind = CrashVerdict::Kind;

// One target, "ostrel"/"live", with committed generations made on disk as a commit leaves them:
// the files, the completion record and the cached manifest.
struct LaunchTarget {
  // The tree is declared first so that the store is built over a directory that already exists.
  testing::TempTree tree;
  InstallStore store{tree.path()};

  // A valid generation whose single artifact holds `content`; returns its reference.
  GenerationRef commit_generation(std::uint64_t generation, std::string_view content,
                                  std::uint64_t sequence = 5) {
    // The first artifact's hash and size are set from `content`, so the placed file matches its
    // manifest. The digest is the hash of the serialized manifest, and the receipt binds
    // ostrel/live, the sequence and that digest.
    auto value = testing::manifest_value("root-a", "public", sequence);
    auto& artifact = value["platforms"][0]["artifacts"][0];
    artifact["sha256"] = catalog::sha256_hex(content);
    artifact["size"] = content.size();
    const auto bytes = value.dump();
    const auto digest = catalog::sha256_hex(bytes);
    const trust::InstallReceipt receipt{1, "ostrel", "live", sequence, digest, "root-a", 1};
    // The first argument is false, so the bytes go to the production cache and not the developer
    // one.
    EXPECT_TRUE(store.cache_bytes_and_receipt(false, "ostrel", "live", digest, bytes, receipt));
    const auto dir = fmt::format("ostrel/live/versions/{}", digest);
    // Directories are made level by level, and only when they are absent, because several
    // generations share the same digest and versions directories.
    if (!tree.exists(fmt::format("ostrel/live/versions"))) tree.dir("ostrel/live/versions");
    if (!tree.exists(dir)) tree.dir(dir);
    tree.dir(fmt::format("{}/{}", dir, generation));
    tree.file(fmt::format("{}/{}/{}", dir, generation, artifact["name"].get<std::string>()),
              content);
    tree.file(fmt::format("ostrel/live/completion-{}-{}.json", digest, generation),
              fmt::format(R"({{"digest":"{}","generation":{},"verified_files":1,)"
                          R"("release_sequence":{},"operation_id":"op-{}"}})",
                          digest, generation, sequence, generation));
    return {digest, generation};
  }

  void put(const ActivationRecord& record) {
    // Both put and begin hold the target's mutex from lock_for around their store call. begin
    // calls the _locked variant, which expects the lock to be held.
    std::scoped_lock hold(*store.lock_for("ostrel", "live"));
    auto stored = store.store_activation("ostrel", "live", record, "test");
    ASSERT_TRUE(stored) << stored.error().message();
  }
  // On a failed read, the failure is flagged and an empty record is returned so that the test can
  // keep going.
  ActivationRecord record() {
    auto read = store.read_activation("ostrel", "live");
    EXPECT_TRUE(read) << read.error().message();
    return read.value_or(ActivationRecord{});
  }
  // The journal's operation_id names the last writer, for example "record_crash" or "mark_good".
  std::string journal_label() {
    return nlohmann::json::parse(tree.read("ostrel/live/activation.journal.json"))["operation_id"];
  }
  CrashVerdict crash(const GenerationRef& ref, std::uint64_t now) {
    auto verdict = store.record_crash("ostrel", "live", ref.digest, ref.generation, now);
    EXPECT_TRUE(verdict) << verdict.error().message();
    return verdict.value_or(CrashVerdict{});
  }
  // The expected generation is passed as 0 together with the instance id. An empty string is
  // returned after a flagged failure.
  std::string begin(const GenerationRef& ref, std::string_view instance) {
    std::scoped_lock hold(*store.lock_for("ostrel", "live"));
    auto nonce =
        store.begin_attempt_exact_locked("ostrel", "live", ref.digest, ref.generation, 0, instance);
    EXPECT_TRUE(nonce) << nonce.error().message();
    return nonce.value_or("");
  }
};

// Tests that need several fresh targets build their own LaunchTarget next to the inherited one.
class LaunchAttemptsTest : public ::testing::Test, protected LaunchTarget {};

const GenerationRef a1{testing::digest_of('a'), 1};

// The crash window is 300 seconds, and a third counted crash quarantines until now + 300. For
// example, {10, 20, 30} gives 30 + 300 = 330, and at 500 the stamp at 0 is 500 seconds old and
// pruned, leaving 2. At max, the sum would overflow, so it must clamp to max.
TEST_F(LaunchAttemptsTest, CrashesCountInTheWindowAndTheThirdQuarantines) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view what;
    std::vector<std::uint64_t> stamps;
    std::vector<CrashVerdict> verdicts;
  };
  const Case cases[] = {
      {"the stamp at 0 leaves the window at 500",
       {0, 200, 500},
       {CrashVerdict::counted(1), CrashVerdict::counted(2), CrashVerdict::counted(2)}},
      {"before 300 nothing is pruned",
       {10, 20, 30},
       {CrashVerdict::counted(1), CrashVerdict::counted(2), CrashVerdict::quarantined(330)}},
      {"a stamp exactly 300 seconds old stays",
       {1000, 1100, 1300},
       {CrashVerdict::counted(1), CrashVerdict::counted(2), CrashVerdict::quarantined(1600)}},
      {"one second older is gone",
       {1000, 1100, 1301},
       {CrashVerdict::counted(1), CrashVerdict::counted(2), CrashVerdict::counted(2)}},
      {"the end of the quarantine saturates",
       {max - 2, max - 1, max},
       {CrashVerdict::counted(1), CrashVerdict::counted(2), CrashVerdict::quarantined(max)}},
  };
  // Each case gets its own target so that stamps do not carry over between cases.
  for (const auto& c : cases) {
    LaunchTarget t;
    ActivationRecord start;
    start.active = a1;
    start.generation = 1;
    t.put(start);
    for (std::size_t i = 0; i < c.stamps.size(); ++i) {
      EXPECT_EQ(t.crash(a1, c.stamps[i]), c.verdicts[i]) << c.what << ", crash " << i;
    }
    const auto after = t.record();
    // A quarantine clears the active entry. Counted crashes also create the digest's quarantine
    // entry, since at() would throw otherwise, but leave quarantined_until unset.
    const bool looped = c.verdicts.back().kind == Kind::Quarantined;
    EXPECT_EQ(after.active.has_value(), !looped) << c.what;
    EXPECT_EQ(after.quarantine.at(a1.digest).quarantined_until.has_value(), looped) << c.what;
  }
}

// At 1000, the stamp at 100 is 900 seconds old and pruned. The stamps at 900 and 950 are kept, but
// they belong to generation 2 and do not count, so the new generation-1 stamp counts 1 and is
// appended last.
TEST_F(LaunchAttemptsTest, StampsOfOtherGenerationsArePrunedButNotCounted) {
  ActivationRecord start;
  start.active = a1;
  start.quarantine[a1.digest].crashes = {{2, 100}, {2, 900}, {2, 950}};
  put(start);
  EXPECT_EQ(crash(a1, 1000), CrashVerdict::counted(1));
  const auto after = record();
  EXPECT_EQ(after.quarantine.at(a1.digest).crashes,
            (std::vector<CrashStamp>{{2, 900}, {2, 950}, {1, 1000}}));
  EXPECT_EQ(journal_label(), "record_crash");
}

TEST_F(LaunchAttemptsTest, CrashesOfAnythingButTheActiveGenerationRecordNothing) {
  const GenerationRef b1{testing::digest_of('b'), 1};
  // With no record, nothing is created on disk, not even the game directory.
  EXPECT_EQ(crash(a1, 10), CrashVerdict::not_active());  // nothing active, nothing written
  EXPECT_FALSE(tree.exists("ostrel"));
  ActivationRecord start;
  start.active = a1;
  put(start);
  const auto before = tree.read("ostrel/live/activation.json");
  const auto identity = tree.identity("ostrel/live/activation.json");
  // A matching digest at another generation is not active either. Equal text and equal identity
  // show that the record was neither changed nor rewritten.
  EXPECT_EQ(crash({a1.digest, 2}, 10), CrashVerdict::not_active());
  EXPECT_EQ(crash(b1, 10), CrashVerdict::not_active());
  EXPECT_EQ(tree.read("ostrel/live/activation.json"), before);
  EXPECT_EQ(tree.identity("ostrel/live/activation.json"), identity);

  // Digests are matched as lowercase: one uppercase character is enough for the call to be refused
  // rather than treated as not active.
  auto upper = a1.digest;
  upper[0] = 'A';
  auto refused = store.record_crash("ostrel", "live", upper, 1, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CoreError::invalid_argument("install_update", "crash digest is not a manifest digest"));
  auto unsafe = store.record_crash("ostrel", "Live", a1.digest, 1, 10);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().field("message"), "channel is not a safe id");
}

// The bad generation (sequence 6) is both active and known_good, and the good one is previous_good
// unless the case is `none`. Three crashes within the window quarantine bad until 1002 + 300 =
// 1302. The fallback is taken only when the good generation's files still validate.
TEST_F(LaunchAttemptsTest, ACrashLoopFallsBackToTheLastGoodGenerationWhenItStillValidates) {
  enum class Fallback { valid, invalid, none };
  for (auto fallback : {Fallback::valid, Fallback::invalid, Fallback::none}) {
    SCOPED_TRACE(static_cast<int>(fallback));
    LaunchTarget t;
    const auto good = t.commit_generation(1, "good build");
    const auto bad = t.commit_generation(2, "bad build", 6);
    ActivationRecord start;
    start.active = bad;
    start.known_good = bad;
    if (fallback != Fallback::none) start.previous_good = good;
    start.pending_attempts = {{bad.digest, 2, "nonce-1", 0, "i1"},
                              {bad.digest, 2, "nonce-2", 0, "i2"}};
    start.generation = 2;
    t.put(start);
    if (fallback == Fallback::invalid) {
      // Removing this file makes the previous good generation fail validation, so the crash loop
      // has nothing to fall back to.
      std::filesystem::remove(t.tree /
                              fmt::format("ostrel/live/versions/{}/1/client.jar", good.digest));
    }
    EXPECT_EQ(t.crash(bad, 1000), CrashVerdict::counted(1));
    EXPECT_EQ(t.crash(bad, 1001), CrashVerdict::counted(2));
    EXPECT_EQ(t.crash(bad, 1002), CrashVerdict::quarantined(1302));

    const auto after = t.record();
    // The quarantine drops every pending attempt but leaves the generation counter at 2.
    EXPECT_TRUE(after.pending_attempts.empty());
    EXPECT_EQ(after.generation, 2u);
    if (fallback == Fallback::valid) {
      EXPECT_EQ(after.active, good);
      EXPECT_EQ(after.known_good, good);
      EXPECT_EQ(after.previous_good, good);
    } else {
      EXPECT_FALSE(after.active);
      EXPECT_FALSE(after.known_good);
      EXPECT_FALSE(after.previous_good);
    }
    // The quarantine ends at its time, and holds only the crashed digest.
    EXPECT_TRUE(t.store.is_quarantined("ostrel", "live", bad.digest, 1301));
    EXPECT_FALSE(t.store.is_quarantined("ostrel", "live", bad.digest, 1302));
    EXPECT_FALSE(t.store.is_quarantined("ostrel", "live", good.digest, 1000));
  }
}

TEST_F(LaunchAttemptsTest, AttemptsAreConfirmedByTheirNonceAndReplacedPerInstance) {
  ActivationRecord start;
  start.active = a1;
  start.generation = 1;
  put(start);

  const auto first = begin(a1, "i1");
  // A second begin for the same instance replaces that instance's attempt with a new nonce. A
  // different instance gets its own entry.
  const auto second = begin(a1, "i1");
  const auto other = begin(a1, "i2");
  // A nonce must be a lowercase version-4 UUID: a 4 in the version position and 8, 9, a or b in
  // the variant position.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& nonce : {first, second, other}) EXPECT_TRUE(std::regex_match(nonce, uuid_v4));
  EXPECT_NE(first, second);
  EXPECT_EQ(record().pending_attempts,
            (std::vector<PendingAttempt>{{a1.digest, 1, second, 0, "i1"},
                                         {a1.digest, 1, other, 0, "i2"}}));
  EXPECT_EQ(journal_label(), "begin_attempt_exact");
  EXPECT_EQ(store.pending_nonce_owner("ostrel", "live", second).value(), "i1");
  // The replaced nonce no longer has an owner.
  EXPECT_EQ(store.pending_nonce_owner("ostrel", "live", first).value(), std::nullopt);

  // mark_good accepts only a nonce that is still pending. The current nonce makes the active
  // generation known_good and removes only its own attempt.
  auto stale = store.mark_good("ostrel", "live", first);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), CoreError::invalid_argument("install_update",
                                                       "nonce does not match the pending attempt"));
  ASSERT_TRUE(store.mark_good("ostrel", "live", second));
  const auto confirmed = record();
  EXPECT_EQ(confirmed.known_good, a1);
  EXPECT_EQ(confirmed.active, a1);
  EXPECT_EQ(confirmed.pending_attempts,
            (std::vector<PendingAttempt>{{a1.digest, 1, other, 0, "i2"}}));
  EXPECT_EQ(journal_label(), "mark_good");

  // Abandoning is done by instance id. Afterwards, the other nonce has no attempt left to confirm.
  ASSERT_TRUE(store.abandon_attempt("ostrel", "live", "i2"));
  EXPECT_EQ(journal_label(), "abandon_attempt");
  auto none = store.mark_good("ostrel", "live", other);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().field("message"), "no pending launch attempt to confirm");
}

TEST_F(LaunchAttemptsTest, BeginningNeedsTheExpectedActiveGeneration) {
  std::scoped_lock hold(*store.lock_for("ostrel", "live"));
  auto nothing = store.begin_attempt_exact_locked("ostrel", "live", a1.digest, 1, 0, "i1");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), CoreError::not_found("installed-generation", "ostrel/live"));
  ActivationRecord start;
  start.active = a1;
  ASSERT_TRUE(store.store_activation("ostrel", "live", start, "test"));
  const auto b = testing::digest_of('b');
  // The expected digest must equal the active one, and the conflict message names both as
  // digest#generation. A matching digest at another generation is refused too.
  auto moved = store.begin_attempt_exact_locked("ostrel", "live", b, 1, 0, "i1");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(),
            CoreError::conflict(fmt::format(
                "active generation changed during launch of ostrel/live: expected {}#1, found {}#1",
                b, a1.digest)));
  EXPECT_FALSE(store.begin_attempt_exact_locked("ostrel", "live", a1.digest, 2, 0, "i1"));
}

TEST_F(LaunchAttemptsTest, AbandoningWithoutAnAttemptWritesNothing) {
  ActivationRecord start;
  start.active = a1;
  start.pending_attempts = {{a1.digest, 1, "n", 0, "i1"}};
  put(start);
  const auto identity = tree.identity("ostrel/live/activation.json");
  // Abandoning an instance that has no attempt succeeds without writing the record or a journal,
  // through both the unlocked and the _locked entry points.
  ASSERT_TRUE(store.abandon_attempt("ostrel", "live", "i2"));
  {
    std::scoped_lock hold(*store.lock_for("ostrel", "live"));
    ASSERT_TRUE(store.abandon_attempt_locked("ostrel", "live", "i3"));
  }
  EXPECT_EQ(tree.identity("ostrel/live/activation.json"), identity);
  EXPECT_FALSE(tree.exists("ostrel/live/activation.journal.json"));
  EXPECT_EQ(record().pending_attempts.size(), 1u);
}

TEST_F(LaunchAttemptsTest, AnUnreadableRecordQuarantinesEveryReleaseAndSaysWhy) {
  tree.dir("ostrel");
  tree.dir("ostrel/live");
  // A truncated record cannot be parsed, and no journal exists to recover from.
  tree.file("ostrel/live/activation.json", "{\"generation\":");
  testing::LogCapture log;
  for (char c : {'a', 'b'}) {
    // Every digest reads as quarantined while the record is unreadable, and each of the three
    // checks logs its own warning.
    EXPECT_TRUE(store.is_quarantined("ostrel", "live", testing::digest_of(c), 0));
  }
  {
    std::scoped_lock hold(*store.lock_for("ostrel", "live"));
    EXPECT_TRUE(store.is_quarantined_locked("ostrel", "live", a1.digest, 0));
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("warning: activation record of ostrel/live unreadable"))
      << lines[0];
  EXPECT_NE(lines[0].find("activation record unreadable and no recovery journal"),
            std::string::npos)
      << lines[0];
  // The writers refuse it with the record's own error.
  auto crashed = store.record_crash("ostrel", "live", a1.digest, 1, 10);
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message(),
            "io error: activation record unreadable and no recovery journal");
  // A readable record without an entry for the digest quarantines nothing.
  std::filesystem::remove(tree / "ostrel/live/activation.json");
  EXPECT_FALSE(store.is_quarantined("ostrel", "live", a1.digest, 0));
}

// Leases are written into the owner state while its mutex is held. With no record, the call fails
// and adds no lease.
TEST_F(LaunchAttemptsTest, ALeaseIsTakenUnderTheOwnerLockForTheResolvedGeneration) {
  auto created = owner::OwnerState::create();
  ASSERT_TRUE(created);
  owner::LockedOwnerState shared(std::move(*created));
  {
    std::scoped_lock owner_lock(shared.mutex);
    auto nothing = store.acquire_launch_lease(shared.state, "ostrel", "live", "inst-1");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), CoreError::not_found("installed-generation", "ostrel/live"));
    EXPECT_TRUE(shared.state.version_leases.empty());
  }
  const auto one = commit_generation(1, "first");
  const auto two = commit_generation(2, "second", 6);
  ActivationRecord start;
  start.active = one;
  start.generation = 1;
  put(start);
  {
    std::scoped_lock owner_lock(shared.mutex);
    auto resolved = store.acquire_launch_lease(shared.state, "ostrel", "live", "inst-1");
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(resolved->digest, one.digest);
    EXPECT_EQ(resolved->generation, 1u);
    EXPECT_EQ(shared.state.version_leases.at("inst-1"),
              (owner::VersionLeaseRecord{"ostrel", "live", one.digest, "inst-1", 1}));
  }
  // After the active generation moves to two, the same instance's lease is replaced rather than
  // added, so there is still one lease, now at generation 2.
  start.active = two;
  start.generation = 2;
  put(start);
  {
    std::scoped_lock owner_lock(shared.mutex);
    ASSERT_TRUE(store.acquire_launch_lease(shared.state, "ostrel", "live", "inst-1"));
    EXPECT_EQ(shared.state.version_leases.size(), 1u);
    EXPECT_EQ(shared.state.version_leases.at("inst-1"),
              (owner::VersionLeaseRecord{"ostrel", "live", two.digest, "inst-1", 2}));
  }
}

}  // namespace
}  // namespace launcher::install
