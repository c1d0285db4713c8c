// Listing, focusing and stopping instances whose records name a process id that another program
// now holds: a live `sleep` of this test stands for that program, recorded with another start
// time. It must never receive a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "supervise/reaper.hpp"
#include "supervise/supervision.hpp"
#include "support/eventually.hpp"
#include "support/owner_fixtures.hpp"
#include "support/spawn.hpp"
#include "support/temp_tree.hpp"

namespace launcher::supervise {
namespace {

using namespace std::chrono_literals;

// Each test gets its own temp root, fresh owner state, a Supervision built on first use, and a
// live `sleep 60` child (the stranger) whose pid the records below name with a start time that
// does not match its own.
class InstanceQueriesTest : public ::testing::Test {
 protected:
  // Waits until the stranger's native identity can be read, because `reused` takes its start time
  // and boot identity from that identity.
  void SetUp() override {
    stranger_ = testing::spawn_quiet({"/bin/sleep", "60"});
    ASSERT_GT(stranger_, 0);
    ASSERT_TRUE(testing::eventually(
        [&] { return platform::current_process_identity(stranger()).has_value(); }));
  }
  // Kills and reaps the stranger first, then waits up to 120s for every adoption watcher to drop
  // its id, so that no watcher is still running when the owner state and temp root go away.
  void TearDown() override {
    if (stranger_ > 0) {
      ::kill(stranger_, SIGKILL);
      ::waitpid(stranger_, nullptr, 0);
    }
    if (supervision_) {
      EXPECT_TRUE(testing::eventually(
          [&] { return supervision_->live()->adopted.with([](auto& ids) { return ids.empty(); }); },
          120s));
    }
  }

  std::uint32_t stranger() const { return static_cast<std::uint32_t>(stranger_); }
  // A zombie has already ended, so it counts as not living; a signal that reached the stranger
  // would show up here as false.
  bool stranger_lives() const {
    auto record = platform::read_process_record(stranger());
    return record && !record->zombie;
  }

  // Only the first call builds the Supervision, so every call in a test shares the same live
  // state, outcomes and watchers.
  Supervision& supervision() {
    if (!supervision_) {
      SupervisionTimings timings;
      // These records have no monitor whose exit file a retirement could wait for.
      timings.adoption.exit_record_wait = 300ms;
      supervision_ = std::make_shared<Supervision>(root_.path(), state_, false, timings);
    }
    return *supervision_;
  }

  // A record of `game` naming the stranger's pid with a start time one tick off its own.
  owner::InstanceRecord reused(const std::string& id, const std::string& game = "ostrel",
                               const std::string& status = "running") {
    owner::InstanceRecord r;
    r.instance_id = id;
    r.pid = stranger();
    r.game = game;
    r.channel = "live";
    r.profile = "p-" + id;
    r.version_digest = "d";
    r.status = status;
    auto identity = platform::current_process_identity(r.pid);
    // Adding one nanosecond keeps the pid and boot identity matching while the start time differs,
    // which is how the stranger comes to look like a reused pid.
    r.process_start_time_nanos = identity->process_start_time_nanos + 1;
    r.boot_identity = identity->boot_identity;
    return r;
  }
  // Takes only a version lease at generation 1, with no runtime or profile lease, so the lease
  // checks in these tests need to look only at `version_leases`.
  void insert(const owner::InstanceRecord& r) {
    std::lock_guard lock(state_->mutex);
    state_->state.instances[r.instance_id] = r;
    state_->state.acquire_version_lease({r.game, r.channel, r.version_digest, r.instance_id, 1});
  }
  std::string status(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    auto found = state_->state.instances.find(id);
    return found == state_->state.instances.end() ? "<none>" : found->second.status;
  }
  // Returns (id, status) pairs in the order `list` gives them; a failed list records a test
  // failure and returns an empty vector.
  std::vector<std::pair<std::string, std::string>> listed(
      const std::optional<std::string>& game = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> out;
    auto list = supervision().list(game);
    EXPECT_TRUE(list);
    if (!list) return out;
    for (const auto& i : list->instances) out.emplace_back(i.instance_id, i.status);
    return out;
  }

  testing::TempTree root_;
  owner::SharedOwnerState state_ = testing::fresh_shared_state();
  std::shared_ptr<Supervision> supervision_;
  pid_t stranger_ = 0;
};

TEST_F(InstanceQueriesTest, AReusedPidIsListedUnknownAndNeverSignalled) {
  insert(reused("inst-a"));
  // The record says "running", but the identity does not match, so the listing reports "unknown"
  // instead.
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::string>>{{"inst-a", "unknown"}}));

  // The pidfd is bound, but the identity check refuses the signal: the record is retired.
  auto reply = supervision().stop({"inst-a", true});
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(*reply, (api::StopInstanceResponse{"inst-a", true, std::nullopt}));
  // Retirement writes the final status both to memory and to `instances/inst-a.json`, and releases
  // the version lease.
  EXPECT_EQ(status("inst-a"), "stopped");
  EXPECT_TRUE(root_.exists("instances/inst-a.json"));
  {
    std::lock_guard lock(state_->mutex);
    EXPECT_TRUE(state_->state.version_leases.empty());
  }
  const auto events = testing::events_of(state_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<api::InstanceStopped>(events[0]),
            (api::InstanceStopped{"inst-a", std::nullopt}));

  // A watcher retires a second such record at its first poll.
  insert(reused("inst-b"));
  // Only one watcher starts, because inst-a is already final ("stopped"); inst-b is the one that
  // gets watched.
  EXPECT_EQ(supervision().watch_adopted().value_or(99), 1u);
  ASSERT_TRUE(wait_outcome(*supervision().live(), "inst-b", 120s));
  // A watcher that retires a record marks it "crashed", while a stop marks it "stopped".
  EXPECT_EQ(status("inst-b"), "crashed");

  // Gives any late signal time to arrive before checking that the stranger is still alive.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(stranger_lives());
}

TEST_F(InstanceQueriesTest, ARecordWithoutAnIdentityIsNeverSignalled) {
  auto r = reused("inst-c");
  r.process_start_time_nanos.reset();
  insert(r);
  // Nothing to check it against: it keeps its status.
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::string>>{{"inst-c", "running"}}));
  // Refuses with a conflict and leaves the status as it is, since without a start time it cannot
  // tell whether the pid still belongs to the recorded game.
  auto refused = supervision().stop({"inst-c", false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CoreError::conflict("instance 'inst-c' has no native process identity; refusing to "
                                "signal a possibly reused PID"));
  EXPECT_EQ(status("inst-c"), "running");
  EXPECT_TRUE(stranger_lives());
}

TEST_F(InstanceQueriesTest, TheListIsInByteOrderFilteredByGameAndFinalStatusesStand) {
  insert(reused("inst-b", "ostrel"));
  insert(reused("inst-B", "bava", "stopped"));  // final: no process query, however reused
  insert(reused("inst-a", "bava", "crashed"));
  // Byte order puts "inst-B" before "inst-a", because 'B' (0x42) is lower than 'a' (0x61).
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::string>>{
                          {"inst-B", "stopped"}, {"inst-a", "crashed"}, {"inst-b", "unknown"}}));
  EXPECT_EQ(listed("bava"), (std::vector<std::pair<std::string, std::string>>{
                                {"inst-B", "stopped"}, {"inst-a", "crashed"}}));
  // A game with no records gives an empty list, not an error.
  EXPECT_TRUE(listed("zerra").empty());

  // A final record is answered without a signal and left as it is.
  EXPECT_EQ(supervision().stop({"inst-a", true}),
            (api::StopInstanceResponse{"inst-a", true, std::nullopt}));
  EXPECT_EQ(status("inst-a"), "crashed");
  EXPECT_TRUE(testing::events_of(state_).empty());
}

TEST_F(InstanceQueriesTest, FocusAnswersKnownInstancesUnfocused) {
  insert(reused("inst-rec", "ostrel", "stopped"));
  // Puts in an outcome that has no record, to check that focus also finds instances known only by
  // their terminal outcome.
  supervision().live()->outcomes.with([](auto& outcomes) {
    outcomes["inst-gone"] = TerminalOutcome{"", 0, TerminalKind::Stopped};
  });
  EXPECT_EQ(supervision().focus("inst-rec"), (api::FocusInstanceResponse{"inst-rec", false}));
  EXPECT_EQ(supervision().focus("inst-gone"), (api::FocusInstanceResponse{"inst-gone", false}));
  auto unknown = supervision().focus("inst-nobody");
  ASSERT_FALSE(unknown);
  // An id with neither a record nor an outcome is reported as not found.
  EXPECT_EQ(unknown.error(), CoreError::not_found("instance", "inst-nobody"));

  // Built with null owner state and default timings, so every query returns the same io error.
  Supervision bare(root_.path(), nullptr, false);
  EXPECT_EQ(bare.focus("inst-rec").error(), CoreError::io("owner state not configured"));
  EXPECT_EQ(bare.list(std::nullopt).error(), CoreError::io("owner state not configured"));
  EXPECT_EQ(bare.stop({"inst-rec", false}).error(), CoreError::io("owner state not configured"));
  EXPECT_EQ(bare.watch_adopted().error(), CoreError::io("owner state not configured"));
}

}  // namespace
}  // namespace launcher::supervise
