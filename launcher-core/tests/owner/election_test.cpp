/*
 * Tests owner election and startup decisions against FakeServices, a BootstrapServices whose every
 * answer is a field the test sets. acquire_with_pre_election takes a free lock directly and
 * consults the observer only under contention. bootstrap_decision_as then runs with the lock
 * already held. It either serves, relaunches into a generation's bin/launcher, asks for
 * supervision, or refuses with an error. The remaining tests cover canonical_existing, the
 * self-check of an executable inside the install root, and starting a new owner process with
 * daemon arguments.
 */
#include "owner/election.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "selfupdate/first_start_services.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"

namespace launcher::owner {
namespace {

namespace fs = std::filesystem;
using launcher::testing::ScopedEnv;
using launcher::testing::TempTree;
using namespace std::chrono_literals;
using namespace launcher::selfupdate;
using Decision = BootstrapDecision::Kind;

// Self-update answers chosen by each test; every call is counted.
class FakeServices : public BootstrapServices {
 public:
  // A default verdict lets acquisition go on to contend for the lock, as the proceeds case shows.
  std::function<std::expected<PreElectionVerdict, CoreError>()> verdict = [] {
    return PreElectionVerdict{};
  };
  // Answer to self_matches_binding; true lets a root that holds a journal serve without recovery.
  bool bound = false;
  std::expected<RecoveryOutcome, CoreError> outcome = RecoveryOutcome{};
  std::expected<std::optional<fs::path>, CoreError> pointer = std::nullopt;
  std::expected<std::optional<JournalGenerations>, CoreError> journal = std::nullopt;
  // Returned as the generation that owns an executable; when it names the target, that executable
  // serves even though its path lies elsewhere.
  std::optional<fs::path> own;
  std::expected<void, CoreError> valid;
  std::expected<std::optional<SeededGeneration>, CoreError> seed = std::nullopt;
  // Counters that tests read to prove the observer or recovery was, or was not, consulted.
  int observed = 0;
  int recovered = 0;
  // Stays empty until seed_first_install runs, then records the dev_mode flag it was given.
  std::optional<bool> seeded_dev_mode;

  // Also checks that the layout passed in puts install_root at data_root/installs and uses a
  // 105-second pre-election window.
  std::expected<PreElectionVerdict, CoreError> observe_pre_election(
      const SelfUpdateLayout& layout, const HandoffTimings& timings) override {
    ++observed;
    EXPECT_EQ(layout.install_root, layout.data_root / "installs");
    EXPECT_EQ(timings.pre_election_window, 105s);
    return verdict();
  }
  bool self_matches_binding(const fs::path&) override { return bound; }
  std::expected<RecoveryOutcome, CoreError> recover(const SelfUpdateLayout&, OwnerLock&,
                                                    const HandoffTimings& timings) override {
    ++recovered;
    EXPECT_TRUE(timings.restart_allowed);
    return outcome;
  }
  std::expected<std::optional<fs::path>, CoreError> read_pointer(const SelfUpdateLayout&) override {
    return pointer;
  }
  std::expected<std::optional<JournalGenerations>, CoreError> read_journal(const SelfUpdateLayout&,
                                                                           std::uint64_t) override {
    return journal;
  }
  // Every relaunch target in these tests is therefore the generation's bin/launcher.
  std::expected<fs::path, CoreError> generation_entry_point(const fs::path& generation) override {
    return generation / "bin" / "launcher";
  }
  std::optional<fs::path> own_generation_dir(const fs::path&) override { return own; }
  std::expected<void, CoreError> validate_installed_generation(const std::string&) override {
    return valid;
  }
  std::expected<std::optional<SeededGeneration>, CoreError> seed_first_install(
      const SelfUpdateLayout&, const fs::path&, std::uint64_t, bool dev_mode) override {
    seeded_dev_mode = dev_mode;
    return seed;
  }
};

TEST(ElectionTest, AFreeLockIsTakenWithoutConsultingTheObserver) {
  TempTree tmp;
  FakeServices services;
  auto lock = acquire_with_pre_election(tmp / "root", services);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(services.observed, 0);
}

TEST(ElectionTest, UnderContentionTheObserverDecides) {
  TempTree tmp;
  const auto root = tmp / "root";
  // holder keeps the lock for the whole test, so each later acquisition is contended and reaches
  // the observer.
  auto holder = OwnerLock::acquire_once(root);
  ASSERT_TRUE(holder);

  FakeServices yields;
  // A yield becomes lock_error quoting the verdict's reason, and an observer error below passes
  // through unchanged.
  yields.verdict = [] { return PreElectionVerdict::yield("pid 42 bound"); };
  auto yielded = acquire_with_pre_election(root, yields);
  ASSERT_FALSE(yielded);
  EXPECT_EQ(yielded.error(), CoreError::lock_error("pre-election observer yields to a live holder "
                                                   "(pid 42 bound); refusing startup so the "
                                                   "holder can contend for the lock"));

  FakeServices fails;
  fails.verdict = [] { return std::unexpected(CoreError::io("observer broke")); };
  EXPECT_EQ(acquire_with_pre_election(root, fails).error(), CoreError::io("observer broke"));

  FakeServices proceeds;
  // A proceeding verdict still cannot win a held lock: the attempt keeps trying for at least 250
  // ms before returning lock_error, and the observer runs only once.
  const auto started = std::chrono::steady_clock::now();
  auto contended = acquire_with_pre_election(root, proceeds);
  ASSERT_FALSE(contended);
  EXPECT_EQ(contended.error().kind(), CoreError::Kind::LockError);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(proceeds.observed, 1);
}

class BootstrapTest : public ::testing::Test {
 protected:
  // The fixture's lock is held by this process. gen/bin/launcher exists as a generation entry
  // point, and other/launcher stands for an executable outside any generation.
  void SetUp() override {
    auto held = OwnerLock::acquire_once(root());
    ASSERT_TRUE(held);
    lock_.emplace(std::move(*held));
    tmp_.dir("gen");
    tmp_.dir("gen/bin");
    tmp_.file("gen/bin/launcher");
    tmp_.dir("other");
    tmp_.file("other/launcher");
  }
  fs::path root() const { return tmp_ / "root"; }
  fs::path gen() const { return tmp_ / "gen"; }
  std::expected<BootstrapDecision, CoreError> decide(const fs::path& exe) {
    return bootstrap_decision_as(root(), *lock_, exe, services_);
  }

  TempTree tmp_;
  // The generation locator variable is cleared, so the executable path alone identifies a
  // generation unless a test sets the locator.
  ScopedEnv no_locator_{generation_dir_env, nullptr};
  std::optional<OwnerLock> lock_;
  FakeServices services_;
};

// With neither a journal nor a pointer file in the root, the first-start path calls
// seed_first_install, and its default of no seed means serve. Here only the value 1 turned dev
// mode on, not yes, and recovery never ran.
TEST_F(BootstrapTest, AFirstStartSeedsAndServesWithoutASeed) {
  {
    ScopedEnv dev(dev_mode_env, "1");
    auto decision = decide(tmp_ / "other/launcher");
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->kind, Decision::serve);
    EXPECT_EQ(services_.seeded_dev_mode, true);
  }
  ScopedEnv dev(dev_mode_env, "yes");
  ASSERT_TRUE(decide(tmp_ / "other/launcher"));
  EXPECT_EQ(services_.seeded_dev_mode, false);
  EXPECT_EQ(services_.recovered, 0);
}

TEST_F(BootstrapTest, ASeededGenerationServesOnlyFromInsideIt) {
  // Once a generation is seeded, only an executable inside it serves. One elsewhere, or an empty
  // path, is relaunched into gen/bin/launcher with the seeded version. A rejected seed fails the
  // decision.
  services_.seed = SeededGeneration{std::string(64, 'a'), "1.2.3", gen()};
  EXPECT_EQ(*decide(gen() / "bin/launcher"), BootstrapDecision{});
  EXPECT_EQ(*decide(tmp_ / "other/launcher"),
            (BootstrapDecision{Decision::relaunch, gen() / "bin/launcher", "1.2.3"}));
  EXPECT_EQ(*decide(fs::path()),
            (BootstrapDecision{Decision::relaunch, gen() / "bin/launcher", "1.2.3"}));
  services_.seed = std::unexpected(CoreError::seed_rejected("bad seed"));
  EXPECT_EQ(decide(gen() / "bin/launcher").error(), CoreError::seed_rejected("bad seed"));
}

TEST_F(BootstrapTest, TheBoundUpgradeChildServesWithoutRecovery) {
  // A journal file with the binding matched serves at once, and recover is never called.
  tmp_.file("root/self-update-journal.json", "{}");
  services_.bound = true;
  EXPECT_EQ(*decide(tmp_ / "other/launcher"), BootstrapDecision{});
  EXPECT_EQ(services_.recovered, 0);
}

TEST_F(BootstrapTest, TheRecoveryOutcomeDecides) {
  // With a pointer file present, the decision comes from the outcome that recover returns.
  tmp_.file("root/current-generation.json", "{}");
  using K = RecoveryOutcome::Kind;
  const auto exe = tmp_ / "other/launcher";
  const JournalGenerations journal{tmp_ / "source", gen()};
  struct Case {
    RecoveryOutcome outcome;
    bool with_journal;
    std::expected<BootstrapDecision, CoreError> expected;
  };
  const BootstrapDecision into_gen{Decision::relaunch, gen() / "bin/launcher", "2.0"};
  // The outcome's second field appears as the winner's pid in its message, and the third is the
  // version or the quoted reason. Active selection relaunches through the pointer, and source or
  // target selection through the journal's source or gen; a supervised target yields a supervised
  // decision for gen. Without a journal, the last three are blocked. Binding and open-window
  // outcomes yield with lock_error, while repair and stranding block.
  const std::vector<Case> cases = {
      {{K::active_selected, 0, "2.0"}, false, into_gen},
      {{K::source_selected, 0, "1.0"},
       true,
       BootstrapDecision{Decision::relaunch, tmp_ / "source/bin/launcher", "1.0"}},
      {{K::source_selected, 0, "1.0"},
       false,
       std::unexpected(CoreError::self_update_blocked("source selection lost its journal"))},
      {{K::target_selected, 0, "2.0"}, true, into_gen},
      {{K::target_selected, 0, "2.0"},
       false,
       std::unexpected(CoreError::self_update_blocked("target selection lost its journal"))},
      {{K::target_supervised, 0, "2.0"},
       true,
       BootstrapDecision{Decision::supervised, gen() / "bin/launcher", "2.0"}},
      {{K::target_supervised, 0, "2.0"},
       false,
       std::unexpected(CoreError::self_update_blocked("supervised target lost its journal"))},
      {{K::winner_holds_binding, 77, ""},
       true,
       std::unexpected(CoreError::lock_error(
           "self-update winner 77 holds the activation binding; yielding ownership"))},
      {{K::window_open, 0, "proof pending"},
       true,
       std::unexpected(CoreError::lock_error(
           "self-update handoff supervision window still open (proof pending); refusing "
           "startup so the winner can contend for the lock"))},
      {{K::repair_required, 0, "no receipt"},
       true,
       std::unexpected(CoreError::self_update_blocked(
           "installer repair is required; no owner is admitted (no receipt)"))},
      {{K::stranded, 0, "uninspectable"},
       true,
       std::unexpected(CoreError::self_update_blocked(
           "self-update stranded; no owner is admitted (uninspectable)"))},
  };
  services_.pointer = gen();
  for (const auto& c : cases) {
    services_.outcome = c.outcome;
    services_.journal = c.with_journal ? std::optional(journal) : std::nullopt;
    EXPECT_EQ(decide(exe), c.expected) << static_cast<int>(c.outcome.kind);
  }
  // Active selection needs the pointer, and with none it is blocked; a failing recovery passes its
  // error through.
  services_.outcome = RecoveryOutcome{K::active_selected, 0, "2.0"};
  services_.pointer = std::nullopt;
  EXPECT_EQ(decide(exe).error(),
            CoreError::self_update_blocked("active selection has no generation pointer"));
  services_.outcome = std::unexpected(CoreError::io("recovery failed"));
  EXPECT_EQ(decide(exe).error(), CoreError::io("recovery failed"));
}

TEST_F(BootstrapTest, TheGenerationLocatorMustNameTheSameGeneration) {
  // relaunch treats a locator naming a symlink to gen as gen itself and serves. A locator naming
  // another directory forces the relaunch, even though the executable is gen's own.
  tmp_.link("gen-link", (tmp_ / "gen").string());
  {
    ScopedEnv locator(generation_dir_env, (tmp_ / "gen-link").c_str());
    EXPECT_EQ(*relaunch(gen(), "2.0", gen() / "bin/launcher", services_), BootstrapDecision{});
  }
  ScopedEnv locator(generation_dir_env, (tmp_ / "other").c_str());
  EXPECT_EQ(relaunch(gen(), "2.0", gen() / "bin/launcher", services_)->kind, Decision::relaunch);
}

TEST_F(BootstrapTest, AnExecutableBelongingToTheGenerationServes) {
  // With no locator set, an executable that own_generation_dir places in gen serves, even though
  // its path lies elsewhere.
  services_.own = gen();
  EXPECT_EQ(*relaunch(gen(), "2.0", tmp_ / "other/launcher", services_), BootstrapDecision{});
}

TEST_F(BootstrapTest, TheBuiltServicesServeAnUntouchedRootAndRefuseWhatTheyCannotJudge) {
  // Uses the real services, where an untouched root serves. A journal or a pointer holding only an
  // empty object is refused, with the error kind each file produces. Each case runs in a fresh
  // tree with its own lock.
  auto services = first_start_services();
  auto fresh = bootstrap_decision(root(), *lock_, *services);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(*fresh, BootstrapDecision{});
  struct Case {
    const char* name;
    CoreError::Kind kind;
  };
  for (const Case c : {Case{"self-update-journal.json", CoreError::Kind::SelfUpdateBlocked},
                       Case{"current-generation.json", CoreError::Kind::InvalidArgument}}) {
    TempTree other;
    auto held = OwnerLock::acquire_once(other.path());
    ASSERT_TRUE(held);
    other.file(c.name, "{}");
    auto refused = bootstrap_decision(other.path(), *held, *services);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind(), c.kind) << c.name;
  }
}

// canonical_existing resolves the deepest existing ancestor, links included, and appends the rest
// unchanged; a relative path that does not exist is resolved against the current directory.
TEST(CanonicalExistingTest, ResolvesTheExistingAncestorAndKeepsTheRest) {
  TempTree tmp;
  tmp.dir("real");
  tmp.link("link", (tmp / "real").string());
  const fs::path base = fs::canonical(tmp.path());
  EXPECT_EQ(canonical_existing(tmp / "link"), base / "real");
  EXPECT_EQ(canonical_existing(tmp / "link/a/b"), base / "real/a/b");
  EXPECT_EQ(canonical_existing("/"), fs::path("/"));
  const fs::path relative = canonical_existing("no-such-dir-here/x");
  EXPECT_EQ(relative, fs::canonical(fs::current_path()) / "no-such-dir-here/x");
}

// An executable outside root/installs passes without the pointer being read, so even a broken
// pointer does not fail it.
TEST(GenerationSelfCheckTest, AnExecutableOutsideTheInstallRootIsNotExamined) {
  TempTree tmp;
  FakeServices services;
  services.pointer = std::unexpected(CoreError::io("pointer broken"));
  EXPECT_TRUE(verify_generation_self_as(tmp / "root", tmp / "elsewhere/launcher", services));
  EXPECT_TRUE(verify_generation_self(tmp / "root", services));
}

// Inside installs/launcher-generations, the pointer file must exist and must name the generation
// that owns the executable. That generation must validate, and a set locator must agree with the
// executable even when the pointer matches.
TEST(GenerationSelfCheckTest, AnExecutableInsideTheInstallRootMustBeTheSelectedGeneration) {
  TempTree tmp;
  ScopedEnv no_locator(generation_dir_env, nullptr);
  const auto root = tmp / "root";
  const auto selected = root / "installs/launcher-generations/aa";
  const auto stale = root / "installs/launcher-generations/bb";
  fs::create_directories(selected);
  fs::create_directories(stale);
  FakeServices services;
  services.own = selected;

  auto missing = verify_generation_self_as(root, selected / "launcher", services);
  EXPECT_EQ(missing.error(), CoreError::not_found("generation pointer",
                                                  (root / "current-generation.json").string()));

  services.pointer = stale;
  EXPECT_EQ(verify_generation_self_as(root, selected / "launcher", services).error(),
            CoreError::invalid_argument("verify_generation_self",
                                        "running executable is not inside the selected "
                                        "generation; locator-only identity is refused"));

  services.pointer = selected;
  EXPECT_TRUE(verify_generation_self_as(root, selected / "launcher", services));
  services.valid = std::unexpected(CoreError::io("receipt mismatch"));
  EXPECT_EQ(verify_generation_self_as(root, selected / "launcher", services).error(),
            CoreError::io("receipt mismatch"));

  services.valid = {};
  ScopedEnv locator(generation_dir_env, stale.c_str());
  EXPECT_EQ(verify_generation_self_as(root, selected / "launcher", services).error(),
            CoreError::invalid_argument(
                "verify_generation_self",
                "generation locator disagrees with the running executable; refusing"));
}

TEST(SpawnOwnerEntryTest, StartsTheEntryWithTheDaemonArguments) {
  TempTree tmp;
  const auto entry = tmp / "entry.sh";
  {
    std::ofstream script(entry);
    // The script writes its arguments to args.tmp and then renames the file, so the polling below
    // never reads a half-written file. $3 is the root because the arguments are --owner-daemon
    // --root followed by the root path.
    script << "#!/bin/sh\necho \"$@\" > \"$3/args.tmp\" && mv \"$3/args.tmp\" \"$3/args\"\n";
  }
  fs::permissions(entry, fs::perms::owner_all);
  for (const bool dev : {false, true}) {
    const auto root = tmp / (dev ? "dev-root" : "root");
    fs::create_directory(root);
    ASSERT_TRUE(spawn_owner_entry(entry, root, dev));
    // The test polls for up to 5 s for the args file to appear.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(root / "args") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    std::ifstream in(root / "args");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "--owner-daemon --root " + root.string() + (dev ? " --dev" : ""));
  }
}

TEST(SpawnOwnerEntryTest, AnEntryThatCannotStartIsAnIoError) {
  TempTree tmp;
  // A missing entry becomes an io error carrying the OS description and error number.
  auto spawned = spawn_owner_entry(tmp / "missing", tmp.path(), false);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(),
            CoreError::io("bootstrap failed to launch " + (tmp / "missing").string() +
                          ": No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace launcher::owner
