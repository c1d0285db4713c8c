// The launcher's own update killed with SIGKILL at every step, between real processes on short
// (scaled) timings: generation A serves a data root and hands it to B; right after a journal state
// the parent A or the upgrade child B dies. Daemons are then started from A's entry, as a user
// would, again while they are refused because a window is open or a live holder is left to
// finish, until the root is served by the generation that recovery selects: B where the update
// can still complete, A where it rolls back. Throughout, a published owner is the one process
// holding the owner lock; at the end one owner answers every command and the journal and the
// pointer agree with it.
//
// The process that writes the state is paused there by the test executable's hook and killed;
// the other one, which must run on, is killed as soon as the journal shows the state. Pairs that
// do not exist are left out: nothing has a child at "staged", the parent has exited before the
// child finalises, and the parent's rollbacks follow the child's end.
//
// One test per case, so that sharding spreads them. They run in the shipped build only: under the
// sanitizers every process of a case starts and serves several times slower, and the scaled
// windows (a few seconds each) would decide the cases instead of the states.
#include "support/handoff_kill.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/games.hpp"
#include "api/selfupdate.hpp"
#include "client/session.hpp"
#include "startup.hpp"
#include "support/handoff_world.hpp"
#include "support/owner_session.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define HANDOFF_KILL_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HANDOFF_KILL_UNDER_SANITIZER 1
#endif
#endif

namespace launcher::app::kill_matrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::generation_a;
using testing::generation_b;
using testing::HandoffRoot;
using testing::LauncherGeneration;

// A fifth of the system's windows: the probe's 3 s to start and ping its parent is what a busy
// machine needs; the parent's 21 s wait for a proof is what that costs the cases that outlive it.
constexpr double kill_timing_scale = 0.2;

enum class Victim { parent, child };

struct KillCase {
  std::string_view state;  // the hook's label: a state word, or "activation_complete+triple"
  Victim victim;
  bool victim_writes;  // paused by the hook after its own write; else killed on sight
  bool serves_target;  // B serves in the end; else A after a rollback
  // The rollback reasons that may stand in the journal (which recovery acts first depends on the
  // race between the survivor and the starts).
  std::vector<std::string_view> reasons;
  // After the first kill, the parent pauses after this state of its own rollback and dies there.
  std::string_view then_parent_at = {};
};

constexpr std::string_view released_timeout = "post-release activation timeout";
constexpr std::string_view window_expired =
    "handoff supervision window expired; no termination authority, no signal sent";

std::string journal_label(const selfupdate::SelfUpdateJournal& journal) {
  if (journal.state == "activation_complete" && journal.bound_triple()) {
    return journal.state + "+triple";
  }
  return journal.state;
}

// `apply_self_update` asked of the parent from a thread of its own: it answers when the handoff
// ends, or fails when the parent dies.
class ApplyCall {
 public:
  explicit ApplyCall(const fs::path& root)
      : done_(std::async(std::launch::async, [root] { return apply(root); }).share()) {}

  bool finished() const { return done_.wait_for(0s) == std::future_status::ready; }
  const std::expected<api::ApplySelfUpdateResponse, CoreError>& wait() const { return done_.get(); }

 private:
  static std::expected<api::ApplySelfUpdateResponse, CoreError> apply(const fs::path& root) {
    auto session = testing::connect_session(root, std::string(ipc_flavor));
    if (!session) return std::unexpected(session.error());
    return (*session)->invoke_once<api::ApplySelfUpdateResponse>("apply_self_update", std::nullopt,
                                                                 api::ApplySelfUpdateRequest{});
  }

  std::shared_future<std::expected<api::ApplySelfUpdateResponse, CoreError>> done_;
};

// Every process of the root ends with the test, before its directories go.
class RootProcessesGuard {
 public:
  explicit RootProcessesGuard(fs::path root) : root_(std::move(root)) {}
  ~RootProcessesGuard() {
    testing::kill_processes_of_root(root_);
    for (const pid_t pid : started_) ::waitpid(pid, nullptr, 0);
  }
  RootProcessesGuard(const RootProcessesGuard&) = delete;
  RootProcessesGuard& operator=(const RootProcessesGuard&) = delete;
  void started(pid_t pid) { started_.push_back(pid); }

 private:
  fs::path root_;
  std::vector<pid_t> started_;
};

// The published owner when it holds the lock and answers a command that readiness-only refuses.
std::optional<pid_t> owner_serving_every_command(const fs::path& root) {
  const auto published = testing::published_owner(root);
  if (!published || !testing::process_is_live(published->pid)) return std::nullopt;
  if (testing::owner_lock_holders(root) != std::set<pid_t>{published->pid}) return std::nullopt;
  client::ClientTimings quick;
  quick.session_connect = 1s;
  auto session = client::OwnerSession::connect(root, std::string(ipc_flavor), quick);
  if (!session) return std::nullopt;
  auto listed = (*session)->invoke_once<api::ListGamesResponse>("list_games", std::nullopt,
                                                                nlohmann::ordered_json::object());
  if (!listed) return std::nullopt;
  return published->pid;
}

// Whether the parent's handoff has ended otherwise than by handing the root over.
bool handoff_gave_up(const ApplyCall& apply) {
  return apply.finished() && (!apply.wait() || apply.wait()->state != "applying");
}

// Waits until the journal shows `label`; false when the handoff gave up first or after `budget`.
bool journal_reaches(const HandoffRoot& root, std::string_view label, const ApplyCall& apply,
                     std::chrono::milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < until && !handoff_gave_up(apply)) {
    if (const auto journal = testing::journal_of(root.path());
        journal && journal_label(*journal) == label) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The pid paused after `label`; none when the handoff gave up first or after `budget`.
std::optional<pid_t> paused_after(const HandoffRoot& root, std::string_view label,
                                  const ApplyCall& apply, std::chrono::milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < until && !handoff_gave_up(apply)) {
    if (auto pid = root.wait_paused(label, 10ms)) return pid;
  }
  return root.wait_paused(label, 10ms);
}

// The journal's state and reason, and the parent's answer once it has one.
std::string describe_handoff(const HandoffRoot& root, const ApplyCall& apply) {
  std::string out = "journal: ";
  if (const auto journal = testing::journal_of(root.path())) {
    out += journal_label(*journal) + " (" + journal->failure_reason.value_or("no reason") + ")";
  } else {
    out += "none";
  }
  if (apply.finished()) {
    const auto& answered = apply.wait();
    out += answered ? "; parent answered " + answered->state
                    : "; parent failed: " + answered.error().message();
  }
  return out + "\n";
}

std::string describe_starts(const std::vector<testing::DaemonStart>& starts) {
  std::string out;
  for (const auto& start : starts) {
    out += "start " + std::to_string(start.pid) + ": " + start.stderr_text + "\n";
  }
  return out;
}

// One run of a case on a fresh root. `retry` is set, instead of a failure, when the handoff gave
// up before the state (a starved probe missing its 3 s ping window) and another run may follow.
void attempt_kill_case(const KillCase& kill, bool last_attempt, bool& retry) {
  testing::publish_launcher_release(generation_b());
  HandoffRoot root(kill_timing_scale);
  if (kill.victim_writes) root.pause_after(kill.state);

  auto parent = root.start_daemon(generation_a(), "parent");
  ASSERT_TRUE(parent);
  const pid_t parent_pid = parent->pid();
  ASSERT_TRUE(testing::published_owner(root.path())) << parent->stderr_text();
  testing::OwnerWatch watch(root.path());
  ApplyCall apply(root.path());
  RootProcessesGuard guard(root.path());  // last: its end also ends the parent's answer

  // The first death, right after the state.
  pid_t victim = 0;
  const auto paused =
      kill.victim_writes ? paused_after(root, kill.state, apply, 120s) : std::optional<pid_t>();
  const bool reached =
      kill.victim_writes ? paused.has_value() : journal_reaches(root, kill.state, apply, 120s);
  if (!reached && handoff_gave_up(apply) && !last_attempt) {
    std::fprintf(stderr, "the handoff gave up before %s; again on a fresh root\n%s",
                 std::string(kill.state).c_str(), describe_handoff(root, apply).c_str());
    retry = true;
    return;
  }
  ASSERT_TRUE(reached) << "never reached " << kill.state << "\n"
                       << describe_handoff(root, apply) << parent->stderr_text();
  if (kill.victim_writes) {
    root.stop_pausing();
    victim = *paused;
  } else {
    if (kill.victim == Victim::child) {
      const auto journal = testing::journal_of(root.path());
      ASSERT_TRUE(journal && journal->child_pid);
      victim = static_cast<pid_t>(*journal->child_pid);
    } else {
      victim = parent_pid;
    }
  }
  if (kill.victim == Victim::parent) {
    ASSERT_EQ(victim, parent_pid);
  } else {
    ASSERT_EQ(testing::executable_dir(victim), root.generation_dir(generation_b()));
  }
  ::kill(victim, SIGKILL);
  if (kill.victim == Victim::parent) parent->wait_for_exit(30s);
  if (!kill.then_parent_at.empty()) {
    root.pause_after(kill.then_parent_at);
    const auto rolling = paused_after(root, kill.then_parent_at, apply, 120s);
    ASSERT_TRUE(rolling) << "the parent never paused after " << kill.then_parent_at << "\n"
                         << describe_handoff(root, apply) << parent->stderr_text();
    ASSERT_EQ(*rolling, parent_pid);
    root.stop_pausing();
    ::kill(*rolling, SIGKILL);
    parent->wait_for_exit(30s);
  }

  // Starts until the root is served, the parent's handoff having ended one way or the other; also
  // while a winner is still proving itself, which a start must leave alone.
  std::vector<testing::DaemonStart> starts;
  std::optional<pid_t> serving;
  const auto until = std::chrono::steady_clock::now() + 150s;
  int start_number = 0;
  while (std::chrono::steady_clock::now() < until) {
    serving = owner_serving_every_command(root.path());
    if (serving && apply.finished()) break;
    if (serving) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    auto start = testing::start_daemon_once(
        root.entry(generation_a()), root.path(),
        root.scratch() / ("start-" + std::to_string(++start_number) + ".err"), 60s);
    if (start.running) guard.started(start.pid);
    const auto kind = start.kind;
    starts.push_back(std::move(start));
    ASSERT_NE(kind, testing::DaemonStart::Kind::failed) << describe_starts(starts);
    if (kind == testing::DaemonStart::Kind::refused) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(apply.finished()) << "the parent's handoff never ended\n"
                                << describe_handoff(root, apply) << parent->stderr_text();
  ASSERT_TRUE(serving) << "stranded: nobody serves the root\n"
                       << describe_starts(starts) << parent->stderr_text();
  const auto& answered = apply.wait();

  EXPECT_EQ(watch.violations(), std::vector<std::string>{}) << describe_starts(starts);
  const LauncherGeneration& expected = kill.serves_target ? generation_b() : generation_a();
  EXPECT_EQ(testing::executable_dir(*serving), root.generation_dir(expected))
      << describe_starts(starts);
  EXPECT_EQ(testing::owner_lock_holders(root.path()), std::set<pid_t>{*serving});

  const auto journal = root.journal();
  const auto pointer = root.pointer();
  ASSERT_TRUE(journal);
  ASSERT_TRUE(pointer);
  if (kill.serves_target) {
    EXPECT_EQ(journal->state, "activation_complete");
    EXPECT_FALSE(journal->bound_triple());
    EXPECT_EQ(pointer->active, root.slot(generation_b()));
  } else {
    EXPECT_EQ(journal->state, "rolled_back");
    EXPECT_NE(
        std::find(kill.reasons.begin(), kill.reasons.end(), journal->failure_reason.value_or("")),
        kill.reasons.end())
        << journal->failure_reason.value_or("(none)") << "\n"
        << describe_starts(starts) << (answered ? "" : answered.error().message());
    EXPECT_EQ(pointer->active, root.slot(generation_a()));
    EXPECT_EQ(pointer->last_known_good, root.slot(generation_a()));
  }
}

void run_kill_case(const KillCase& kill) {
#ifdef HANDOFF_KILL_UNDER_SANITIZER
  GTEST_SKIP() << "the kill matrix runs in the shipped build";
#endif
  constexpr int attempts = 3;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    bool retry = false;
    attempt_kill_case(kill, attempt == attempts, retry);
    if (!retry) return;
  }
}

// By state; within a state the victims alternate so that the cases that outlive the parent's
// proof wait fall to both shards of a two-way split.
TEST(SlowHandoffKillTest, ParentAfterStagedRollsBackToA) {
  run_kill_case({"staged", Victim::parent, true, false, {"staged operation never reached probe"}});
}

TEST(SlowHandoffKillTest, ParentAfterProbingRollsBackToA) {
  run_kill_case({"probing",
                 Victim::parent,
                 true,
                 false,
                 {"probe child unproven after parent loss; no signal sent"}});
}

TEST(SlowHandoffKillTest, ChildAfterProbingLeavesAServing) {
  run_kill_case({"probing",
                 Victim::child,
                 false,
                 false,
                 {"probe child died", released_timeout, window_expired}});
}

TEST(SlowHandoffKillTest, ChildAfterHandoffPendingRollsBackToA) {
  run_kill_case(
      {"handoff_pending", Victim::child, false, false, {released_timeout, window_expired}});
}

TEST(SlowHandoffKillTest, ParentAfterHandoffPendingLeavesBToFinish) {
  run_kill_case({"handoff_pending", Victim::parent, true, true, {}});
}

TEST(SlowHandoffKillTest, ParentAfterStabilizingLeavesBToFinish) {
  run_kill_case({"stabilizing", Victim::parent, false, true, {}});
}

TEST(SlowHandoffKillTest, ChildAfterStabilizingRollsBackToA) {
  run_kill_case({"stabilizing", Victim::child, true, false, {released_timeout, window_expired}});
}

TEST(SlowHandoffKillTest, ChildAfterCommitRollsBackToA) {
  run_kill_case({"activation_complete+triple",
                 Victim::child,
                 true,
                 false,
                 {"committed winner lost; crash-loop recovery",
                  "post-commit supervision revoked the proof-less commit", released_timeout}});
}

TEST(SlowHandoffKillTest, ParentAfterCommitLeavesBToFinalize) {
  run_kill_case({"activation_complete+triple", Victim::parent, false, true, {}});
}

TEST(SlowHandoffKillTest, ChildAfterFinalizingIsRestartedAsB) {
  run_kill_case({"activation_complete", Victim::child, true, true, {}});
}

TEST(SlowHandoffKillTest, ParentAfterRollbackPendingIsResumedToA) {
  run_kill_case({"stabilizing",
                 Victim::child,
                 true,
                 false,
                 {"resume interrupted rollback"},
                 "rollback_pending"});
}

TEST(SlowHandoffKillTest, ParentAfterRolledBackLeavesAToServe) {
  run_kill_case({"stabilizing", Victim::child, true, false, {released_timeout}, "rolled_back"});
}

}  // namespace
}  // namespace launcher::app::kill_matrix
