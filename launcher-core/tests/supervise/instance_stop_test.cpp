// Stopping owned game clients with real processes: the stand-in client jar on this machine's
// Java 17, started through the real spawn sequence, its monitor and reaper. One launch root per
// suite serves every case, each with its own instance id.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "supervise/native_authority.hpp"
#include "supervise/reaper.hpp"
#include "supervise/stop.hpp"
#include "support/client_spawn.hpp"
#include "support/eventually.hpp"
#include "support/file_bytes.hpp"
#include "support/owner_fixtures.hpp"
#include "support/spawn.hpp"
#include "support/temp_tree.hpp"
#include "support/test_authorities.hpp"

namespace launcher::supervise {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::SilentAuthority;

SupervisionTimings quick_stop_timings() {
  auto timings = testing::short_supervision_timings();
  // Long enough for a loaded machine's JVM to run its shutdown on SIGTERM.
  timings.stop_grace = 3s;
  timings.stop.escalation_extra = 1s;
  timings.stop.refused_outcome_wait = 500ms;
  return timings;
}

struct StopRoot {
  explicit StopRoot(SupervisionTimings timings) : root(false, timings), client(root) {}
  testing::LaunchRoot root;
  testing::ClientSpawn client;

  Supervision& supervision() { return *root.supervision; }

  std::uint32_t spawn(std::vector<std::string> args, const std::string& id) {
    auto reply = client.spawn(std::move(args), id);
    EXPECT_TRUE(reply) << reply.error().debug();
    return reply ? reply->pid : 0;
  }
  std::string status(const std::string& id) {
    std::lock_guard lock(root.state->mutex);
    auto found = root.state->state.instances.find(id);
    return found == root.state->state.instances.end() ? "<none>" : found->second.status;
  }
  bool lives(std::uint32_t pid) { return !pid_gone(pid); }
};

// A JVM runs its shutdown on SIGTERM and exits with 128 + 15. On two cores shared with a busy test
// run, that shutdown alone has taken longer than the shortened grace, and the stop then ended it
// with SIGKILL: where the exit code is the point, the grace only bounds a client that never ends.
// So does the wait for a refused stop's outcome, where the outcome comes.
SupervisionTimings term_stop_timings() {
  auto timings = quick_stop_timings();
  timings.stop_grace = 60s;
  timings.stop.refused_outcome_wait = 120s;
  return timings;
}

// Far below the grace of term_stop_timings: a stop that waited it out fails this bound.
constexpr auto within_the_long_grace = 30s;
// Bounds a failure only, with room for a loaded machine.
constexpr auto stop_failure_bound = 120s;

// The durations as the product has them: a 5 s grace, 10 s after SIGKILL.
SupervisionTimings product_stop_timings() {
  auto timings = testing::short_supervision_timings();
  timings.stop = StopTimings{};
  timings.stop_grace = SupervisionTimings{}.stop_grace;
  return timings;
}

// One launch root per suite, with the suite's timings.
template <SupervisionTimings (*Timings)()>
class StopSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = std::make_unique<StopRoot>(Timings()); }
  static void TearDownTestSuite() { shared_.reset(); }
  static StopRoot& f() { return *shared_; }
  static Supervision& s() { return f().supervision(); }
  static inline std::unique_ptr<StopRoot> shared_;
};

class InstanceStopTest : public StopSuite<quick_stop_timings> {};
class InstanceTermTest : public StopSuite<term_stop_timings> {};
class SlowInstanceStopTest : public StopSuite<product_stop_timings> {};

TEST_F(InstanceTermTest, SigtermEndsTheClientAndTheReplyCarriesTheExitCodeTheReaperRecorded) {
  const std::string id = "inst-term";
  ASSERT_NE(f().spawn({"--ack"}, id), 0u);
  auto reply = s().stop({id, false});
  ASSERT_TRUE(reply) << reply.error().debug();
  // The JVM ends on SIGTERM with 128 + 15.
  EXPECT_EQ(*reply, (api::StopInstanceResponse{id, true, 143}));
  EXPECT_EQ(f().status(id), "stopped");
  const auto outcome = wait_outcome(*s().live(), id, 0s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, TerminalKind::Stopped);
  EXPECT_EQ(outcome->exit_code, 143);
  const auto events = testing::events_of(f().root.state);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<api::InstanceStopped>(events.back()), (api::InstanceStopped{id, 143}));
}

// A stop that sent SIGTERM first would wait the whole grace for a client that ignores it.
TEST_F(InstanceTermTest, ForceKillsFirst) {
  const std::string forced = "inst-force";
  ASSERT_NE(f().spawn({"--ack", "--ignore-term"}, forced), 0u);
  const auto begun = Clock::now();
  auto reply = s().stop({forced, true});
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(*reply, (api::StopInstanceResponse{forced, true, std::nullopt}));  // died of a signal
  EXPECT_LT(Clock::now() - begun, within_the_long_grace);
  EXPECT_EQ(f().status(forced), "stopped");
}

TEST_F(InstanceStopTest, AClientIgnoringTermIsKilledAfterTheGrace) {
  const std::string stubborn = "inst-stubborn";
  ASSERT_NE(f().spawn({"--ack", "--ignore-term"}, stubborn), 0u);
  const auto begun = Clock::now();
  auto reply = s().stop({stubborn, false});
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(*reply, (api::StopInstanceResponse{stubborn, true, std::nullopt}));
  EXPECT_GE(Clock::now() - begun, 3s);
  EXPECT_EQ(f().status(stubborn), "stopped");
}

TEST_F(InstanceStopTest, AnEndedGameIsAnsweredFromItsOutcomeWithoutASignal) {
  // A game that ended by itself: its recorded code.
  const std::string ended = "inst-ended";
  ASSERT_NE(f().spawn({"--ack", "--run-ms=1500", "--exit=4"}, ended), 0u);
  ASSERT_TRUE(wait_outcome(*s().live(), ended, stop_failure_bound));
  EXPECT_EQ(s().stop({ended, true}), (api::StopInstanceResponse{ended, true, 4}));

  // An outcome, once recorded, answers even while a process still runs under the id: nothing is
  // sent, not even with `force`.
  const std::string alive = "inst-outcome";
  const auto pid = f().spawn({"--ack"}, alive);
  ASSERT_NE(pid, 0u);
  s().live()->outcomes.with([&](auto& outcomes) {
    outcomes[alive] = TerminalOutcome{"", 7, TerminalKind::Stopped};
  });
  const auto begun = Clock::now();
  EXPECT_EQ(s().stop({alive, true}), (api::StopInstanceResponse{alive, true, 7}));
  EXPECT_LT(Clock::now() - begun, stop_failure_bound);
  // Room for a signal, had one been sent, to end it. The stop below proves it too: the client
  // still answers SIGTERM with 143.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(f().lives(pid));
  EXPECT_EQ(f().status(alive), "running");
  s().live()->outcomes.with([&](auto& outcomes) { outcomes.erase(alive); });
  EXPECT_EQ(s().stop({alive, false}), (api::StopInstanceResponse{alive, true, 143}));
}

TEST_F(InstanceStopTest, ARefusedStopAnswersFromTheOutcomeOnceTheClientHasEnded) {
  const std::string id = "inst-refused";
  // The client ends when told: a loaded machine cannot let it end before the refused stop.
  const testing::TempTree signs;
  const auto release = signs / "ends";
  const auto pid = f().spawn({"--ack", "--until=" + release.string(), "--exit=5"}, id);
  ASSERT_NE(pid, 0u);
  s().set_termination_authority(std::make_shared<testing::RefusingAuthority>("not today"), true);
  // While the client runs, the refusal is the answer and it keeps running.
  auto refused = s().stop({id, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::conflict("no termination authority: not today"));
  EXPECT_TRUE(f().lives(pid));
  // Once it has ended, its outcome answers.
  testing::write_bytes(release, "");
  ASSERT_TRUE(wait_outcome(*s().live(), id, stop_failure_bound));
  EXPECT_EQ(s().stop({id, false}), (api::StopInstanceResponse{id, true, 5}));
  s().set_termination_authority(std::make_shared<NativeAuthority>(), false);

  // A gone client whose outcome never comes: the wait for it (short here) ends empty-handed.
  const pid_t gone = testing::spawn_quiet({"/bin/true"});
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  EXPECT_EQ(s().stop_owned_refused({"inst-never", false}, static_cast<std::uint32_t>(gone), "x"),
            (api::StopInstanceResponse{"inst-never", true, std::nullopt}));
}

// The race behind a refused stop: the process is gone and its reaper has not published yet. The
// stop drops the child entry and waits for the outcome, which the reaper publishes once the stop
// waits.
TEST_F(InstanceTermTest, ARefusedStopOfAGoneClientWaitsForItsOutcome) {
  const pid_t gone = testing::spawn_quiet({"/bin/true"});
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string racing = "inst-racing";
  SupervisedChild entry;
  entry.pid = static_cast<std::uint32_t>(gone);
  s().live()->children.with([&](auto& children) { children[racing] = entry; });
  const auto entry_dropped = [&] {
    return !s().live()->children.with([&](auto& c) { return c.contains(racing); });
  };
  std::thread reaper([&] {
    testing::eventually(entry_dropped, stop_failure_bound);
    s().live()->outcomes.with([&](auto& outcomes) {
      outcomes[racing] = TerminalOutcome{"", 9, TerminalKind::Stopped};
    });
  });
  EXPECT_EQ(s().stop_owned_refused({racing, false}, static_cast<std::uint32_t>(gone), "refused"),
            (api::StopInstanceResponse{racing, true, 9}));
  reaper.join();
  EXPECT_TRUE(entry_dropped());
}

TEST_F(InstanceStopTest, AClientThatNothingEndsFailsAfterEscalation) {
  const std::string id = "inst-silent";
  const auto pid = f().spawn({"--ack"}, id);
  ASSERT_NE(pid, 0u);
  s().set_termination_authority(std::make_shared<SilentAuthority>(), true);
  const auto begun = Clock::now();
  auto reply = s().stop({id, false});
  s().set_termination_authority(std::make_shared<NativeAuthority>(), false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            CoreError::io("instance 'inst-silent' did not terminate after escalation"));
  EXPECT_GE(Clock::now() - begun, 3s + 3s + 1s);
  EXPECT_TRUE(f().lives(pid));
  EXPECT_EQ(f().status(id), "running");
  EXPECT_EQ(s().stop({id, false}), (api::StopInstanceResponse{id, true, 143}));
}

TEST_F(InstanceStopTest, AnUnknownIdIsNotFound) {
  auto reply = s().stop({"inst-nobody", true});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), CoreError::not_found("instance", "inst-nobody"));
}

TEST_F(SlowInstanceStopTest, SigkillFollowsAfterFiveSeconds) {
  const std::string id = "inst-slow-kill";
  ASSERT_NE(f().spawn({"--ack", "--ignore-term"}, id), 0u);
  const auto begun = Clock::now();
  EXPECT_EQ(s().stop({id, false}), (api::StopInstanceResponse{id, true, std::nullopt}));
  const auto took = Clock::now() - begun;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 15s);
}

TEST_F(SlowInstanceStopTest, NothingEndsTheClientForFifteenSeconds) {
  const std::string id = "inst-slow-silent";
  const auto pid = f().spawn({"--ack"}, id);
  ASSERT_NE(pid, 0u);
  s().set_termination_authority(std::make_shared<SilentAuthority>(), true);
  const auto begun = Clock::now();
  auto reply = s().stop({id, false});
  const auto took = Clock::now() - begun;
  s().set_termination_authority(std::make_shared<NativeAuthority>(), false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            CoreError::io("instance 'inst-slow-silent' did not terminate after escalation"));
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(f().lives(pid));
  EXPECT_EQ(s().stop({id, true}), (api::StopInstanceResponse{id, true, std::nullopt}));
}

}  // namespace
}  // namespace launcher::supervise
