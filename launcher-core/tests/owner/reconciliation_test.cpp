/*
 * Tests startup reconciliation of instance records left by an earlier owner. Each record under
 * root/instances is adopted into a fresh OwnerState with its leases, removed when its process is
 * gone or its identity no longer matches, or moved to the quarantine with its resources kept
 * reserved. Unparsable files, pending activations and an exhausted budget become recovery
 * barriers, and a standing barrier quarantines records with a profile. Real sleep processes supply
 * genuine pids and start times. restart() reconciles the same root again on a new state, as the
 * next start would.
 */
#include "owner/reconciliation.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "owner/activation_journal.hpp"
#include "owner/instances.hpp"
#include "owner/recovery_status.hpp"
#include "owner/state.hpp"
#include "support/temp_tree.hpp"

// posix_spawnp passes this environment to the sleep child so it can be found on PATH.
extern char** environ;

namespace launcher::owner {
namespace {

namespace fs = std::filesystem;
using launcher::testing::TempTree;
using namespace std::chrono_literals;

// A real process that sleeps until the test ends; killed and reaped when dropped.
class SleepingChild {
 public:
  // Runs "sleep 600", which outlasts any test.
  SleepingChild() {
    char sleep[] = "sleep";
    char seconds[] = "600";
    char* argv[] = {sleep, seconds, nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ), 0);
    // Wait for the exec, so that the identity read is the sleeping program's.
    for (int i = 0; i < 500 && comm() != "sleep"; ++i) std::this_thread::sleep_for(2ms);
  }
  ~SleepingChild() { end(); }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Kills and reaps the child, then keeps the pid in ended_ so a test can write a record naming a
  // process that no longer runs. Setting pid_ to -1 makes the destructor's second call do nothing.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ended_ = pid_;
    pid_ = -1;
  }
  std::uint32_t ended_pid() const { return static_cast<std::uint32_t>(ended_); }

 private:
  // Empty when the /proc entry can't be read.
  std::string comm() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
  }
  pid_t pid_ = -1;
  pid_t ended_ = -1;
};

// Fills every field a record needs, with digests derived from the id: "inst-live" gives
// version_digest "v-inst-live" and runtime_digest "r-inst-live", at generation 3. Start time and
// boot identity are set only when the process identity can be read; for a pid that has ended they
// may stay unset.
InstanceRecord complete_record(std::string id, std::uint32_t pid, std::string profile = "main") {
  InstanceRecord record;
  record.instance_id = std::move(id);
  record.pid = pid;
  record.game = "ostrel";
  record.channel = "live";
  record.profile = std::move(profile);
  record.version_digest = "v-" + record.instance_id;
  record.version_generation = 3;
  record.runtime_digest = "r-" + record.instance_id;
  record.started_at = 1'700'000'000;
  record.status = "running";
  if (auto identity = platform::current_process_identity(pid)) {
    record.process_start_time_nanos = identity->process_start_time_nanos;
    record.boot_identity = identity->boot_identity;
  }
  return record;
}

class ReconciliationTest : public ::testing::Test {
 protected:
  // OwnerState comes from a factory returning expected, so state_ is an optional filled here.
  void SetUp() override {
    auto created = OwnerState::create();
    ASSERT_TRUE(created);
    state_.emplace(std::move(*created));
  }
  fs::path root() const { return tmp_.path(); }
  fs::path instances() const { return tmp_ / "instances"; }
  void write(const InstanceRecord& record) {
    fs::create_directories(instances());
    tmp_.file("instances/" + record.instance_id + ".json", codec::to_pretty(record));
  }
  bool quarantined(const std::string& id) const {
    return fs::exists(instances() / "quarantine" / (id + ".json"));
  }
  bool present(const std::string& id) const { return fs::exists(instances() / (id + ".json")); }
  // 30 s by default; passing 0ns makes the budget run out before any record is judged.
  std::expected<void, CoreError> reconcile(std::chrono::nanoseconds budget = 30s) {
    return reconcile_surviving_children(*state_, root(), budget);
  }
  // The next start, on a new state.
  OwnerState restart() {
    auto next = OwnerState::create();
    EXPECT_TRUE(next);
    // Reconciliation of the next start must succeed on its own.
    EXPECT_TRUE(reconcile_surviving_children(*next, root()));
    return std::move(*next);
  }
  std::vector<std::string> barriers() const { return state_->recovery_barriers; }

  TempTree tmp_;
  std::optional<OwnerState> state_;
};

TEST_F(ReconciliationTest, AFirstStartWritesAnEmptyJournalAndNothingElse) {
  ASSERT_TRUE(reconcile());
  // A first start writes the journal encoded from no entries, no recovery status file and no
  // instances directory, and leaves the sequence at 0.
  EXPECT_EQ(tmp_.read("activation-journal.json"), encode_journal({}, {}));
  EXPECT_FALSE(tmp_.exists("recovery-required.json"));
  EXPECT_FALSE(tmp_.exists("instances"));
  EXPECT_EQ(state_->sequence(), 0u);
}

TEST_F(ReconciliationTest, AdoptsRemovesOrQuarantinesRecordsOfRealProcesses) {
  SleepingChild live;
  SleepingChild shared_profile_free;
  SleepingChild reused;
  SleepingChild incomplete;
  SleepingChild dead;
  dead.end();

  write(complete_record("inst-live", live.pid()));
  // An empty profile means the record holds no profile lease.
  write(complete_record("inst-noprofile", shared_profile_free.pid(), ""));
  auto reused_record = complete_record("inst-reused", reused.pid(), "other");
  ASSERT_TRUE(reused_record.process_start_time_nanos);
  *reused_record.process_start_time_nanos += 1'000'000'000;  // as if the pid had been reused
  write(reused_record);
  auto incomplete_record = complete_record("inst-incomplete", incomplete.pid(), "third");
  // Generation 0 makes the record incomplete, so it is quarantined instead of adopted.
  incomplete_record.version_generation = 0;
  write(incomplete_record);
  InstanceRecord dead_record = complete_record("inst-dead", dead.ended_pid(), "fourth");
  write(dead_record);
  // A temporary file inside instances must be left alone.
  tmp_.file("instances/.inst-x.json.tmp-1", "partial");

  ASSERT_TRUE(reconcile());

  EXPECT_TRUE(barriers().empty()) << barriers().front();
  EXPECT_TRUE(present("inst-live"));
  EXPECT_TRUE(present("inst-noprofile"));
  // A record whose pid was reused, or whose process is dead, is removed outright, not quarantined.
  EXPECT_FALSE(present("inst-reused"));
  EXPECT_FALSE(quarantined("inst-reused"));
  EXPECT_FALSE(present("inst-dead"));
  EXPECT_FALSE(quarantined("inst-dead"));
  EXPECT_TRUE(quarantined("inst-incomplete"));
  EXPECT_TRUE(tmp_.exists("instances/.inst-x.json.tmp-1"));

  EXPECT_EQ(state_->instances.size(), 2u);
  // An adopted record is kept unchanged, with profile, version and runtime leases under its id.
  EXPECT_EQ(state_->instances.at("inst-live"), complete_record("inst-live", live.pid()));
  EXPECT_EQ(state_->profile_leases.at("inst-live"),
            (ProfileLeaseRecord{"ostrel", "main", "inst-live"}));
  // The profile-free instance gets no profile lease but still gets its runtime lease.
  EXPECT_FALSE(state_->profile_leases.contains("inst-noprofile"));
  EXPECT_EQ(state_->version_leases.at("inst-live"),
            (VersionLeaseRecord{"ostrel", "live", "v-inst-live", "inst-live", 3}));
  EXPECT_EQ(state_->runtime_leases.at("inst-noprofile"),
            (RuntimeLeaseRecord{"r-inst-noprofile", "inst-noprofile"}));
  // The quarantined instance's profile and runtime stay reserved under its id; the dead one
  // reserves nothing.
  EXPECT_EQ(state_->reserved_profiles.at({"ostrel", "third"}), "inst-incomplete");
  EXPECT_EQ(state_->reserved_runtimes.at("r-inst-incomplete"), "inst-incomplete");
  EXPECT_FALSE(state_->reserved_profiles.contains({"ostrel", "fourth"}));

  const auto& ring = state_->events.ring();
  ASSERT_EQ(ring.size(), 1u);
  // The event counts the two adopted instances; the journal lists two entries.
  EXPECT_EQ(ring.front().event, api::CoreEvent(api::ReconciliationComplete{2}));
  auto journal = read_journal_document(root());
  ASSERT_EQ(journal.kind, JournalReading::Kind::entries);
  EXPECT_EQ(journal.entries.size(), 2u);

  // The next start adopts the same two again without listing them twice, and still reserves the
  // quarantined instance's resources through the quarantine.
  OwnerState next = restart();
  EXPECT_EQ(next.instances.size(), 2u);
  EXPECT_EQ(next.committed_activations, state_->committed_activations);
  EXPECT_EQ(next.reserved_profiles.at({"ostrel", "third"}), "inst-incomplete");
  // The reservation still held through the quarantine makes another instance's lease on that
  // profile fail.
  auto refused = next.acquire_profile_lease({"ostrel", "third", "inst-new"});
  EXPECT_FALSE(refused);

  // A person removes the quarantined record: its reservations are gone at the next start.
  fs::remove(instances() / "quarantine" / "inst-incomplete.json");
  EXPECT_FALSE(restart().reserved_profiles.contains({"ostrel", "third"}));
}

TEST_F(ReconciliationTest, TwoLiveRecordsOfOneProfileAdoptTheFirstAndQuarantineTheOther) {
  SleepingChild a;
  SleepingChild b;
  write(complete_record("inst-a", a.pid()));
  write(complete_record("inst-b", b.pid()));
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(state_->instances.size(), 1u);
  // Both records claim profile "main"; one is adopted and the other quarantined, and either may be
  // the adopted one.
  EXPECT_EQ(quarantined("inst-a") + quarantined("inst-b"), 1);
  EXPECT_EQ(state_->events.ring().front().event, api::CoreEvent(api::ReconciliationComplete{1}));
  EXPECT_TRUE(barriers().empty());
}

TEST_F(ReconciliationTest, AStandingBarrierQuarantinesEveryAdoptableRecordWithAProfile) {
  // A pending activation in the journal stands as a barrier.
  tmp_.file("activation-journal.json",
            R"({"schema":1,"activations":[{"id":"act-1","status":"pending"}]})");
  SleepingChild with_profile;
  SleepingChild without_profile;
  write(complete_record("inst-p", with_profile.pid()));
  write(complete_record("inst-n", without_profile.pid(), ""));
  ASSERT_TRUE(reconcile());
  EXPECT_TRUE(quarantined("inst-p"));
  // Under the barrier, the record with a profile is quarantined; the one without stays in place.
  EXPECT_TRUE(present("inst-n"));
  EXPECT_EQ(barriers(), std::vector<std::string>{"pending-activation: act-1"});
  // The barriers are also persisted to the recovery status document.
  EXPECT_EQ(read_recovery_status_document(root()).barriers, barriers());
}

TEST_F(ReconciliationTest, AnInadmissibleProfileHomeIsQuarantinedAndItsLeaseReleased) {
  SleepingChild child;
  fs::create_directories(tmp_ / "profiles/ostrel");
  tmp_.dir("elsewhere");
  // A symlinked profile home is inadmissible.
  tmp_.link("profiles/ostrel/main", (tmp_ / "elsewhere").string());
  write(complete_record("inst-l", child.pid()));
  ASSERT_TRUE(reconcile());
  EXPECT_TRUE(quarantined("inst-l"));
  EXPECT_TRUE(state_->profile_leases.empty());
  // The profile lease is released, but the profile stays reserved under the quarantined id.
  EXPECT_EQ(state_->reserved_profiles.at({"ostrel", "main"}), "inst-l");
  EXPECT_TRUE(state_->instances.empty());
}

TEST_F(ReconciliationTest, UnreadableAndForeignFilesBecomeBarriersOrAreSkipped) {
  fs::create_directories(instances() / "quarantine");
  tmp_.file("instances/broken.json", "{\"instance_id\": 5}");
  // A quarantined file that fails to parse raises a barrier; upper.JSON and notes.txt are skipped,
  // as only the lowercase .json extension counts.
  tmp_.file("instances/quarantine/stray.json", "[]");
  tmp_.file("instances/quarantine/upper.JSON", "[]");
  tmp_.file("instances/quarantine/notes.txt", "x");
  // A file named only ".json" and a directory named dir.json are skipped and left in place.
  tmp_.file("instances/.json", "x");
  tmp_.dir("instances/dir.json");
  ASSERT_TRUE(reconcile());
  EXPECT_TRUE(quarantined("broken"));
  EXPECT_TRUE(tmp_.exists("instances/.json"));
  // Quarantine barriers come before instance barriers; the unparsable instance file is quarantined
  // under its file stem.
  EXPECT_EQ(barriers(),
            (std::vector<std::string>{
                "quarantine-unparsable: " + (instances() / "quarantine/stray.json").string(),
                "instance-unparsable: " + (instances() / "broken.json").string(),
            }));
}

TEST_F(ReconciliationTest, PastTheBudgetRecordsAreQuarantinedUnjudgedWithOneBarrier) {
  SleepingChild one;
  SleepingChild two;
  write(complete_record("inst-1", one.pid()));
  write(complete_record("inst-2", two.pid(), "second"));
  tmp_.file("instances/garbage.json", "nope");
  // A zero budget is exhausted before any record is judged.
  ASSERT_TRUE(reconcile(0ns));
  EXPECT_TRUE(quarantined("inst-1"));
  EXPECT_TRUE(quarantined("inst-2"));
  // Every record, the unparsable one too, is quarantined unjudged, and one barrier covers them
  // all.
  EXPECT_TRUE(quarantined("garbage"));
  EXPECT_EQ(barriers(),
            std::vector<std::string>{
                "recovery-budget-exhausted: unassessed records quarantined as unknown"});
  // Resources named by a parsable record stay reserved, although nothing is adopted and the
  // sequence stays 0.
  EXPECT_EQ(state_->reserved_profiles.at({"ostrel", "second"}), "inst-2");
  EXPECT_TRUE(state_->instances.empty());
  EXPECT_EQ(state_->sequence(), 0u);
}

TEST_F(ReconciliationTest, AnInstancesPathThatIsNoDirectoryFailsTheRun) {
  tmp_.file("instances", "x");
  auto failed = reconcile();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            CoreError::io("instances path is not a directory: " + instances().string()));
}

TEST_F(ReconciliationTest, AFailedPersistFailsTheRun) {
  // A non-empty directory at the journal's path makes persisting the journal fail, which fails the
  // whole run with the OS error text.
  tmp_.dir("activation-journal.json");
  tmp_.file("activation-journal.json/inside");
  auto failed = reconcile();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::io("journal replace failed: Is a directory (os error 21)"));
}

}  // namespace
}  // namespace launcher::owner
