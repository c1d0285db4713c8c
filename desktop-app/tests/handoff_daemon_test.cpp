// The launcher's own update between real processes: generation A (the test executable, installed
// and selected) serves a data root, a local HTTPS server publishes the release of B (or of a
// generation that never answers), and A hands the root over to B or rolls back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "api/instances.hpp"
#include "api/selfupdate.hpp"
#include "client/discovery_reader.hpp"
#include "client/session.hpp"
#include "owner/instances.hpp"
#include "platform/process_identity.hpp"
#include "startup.hpp"
#include "supervise/reaper.hpp"
#include "support/handoff_world.hpp"
#include "support/owner_session.hpp"
#include "support/running_record.hpp"
#include "support/spawn.hpp"
#include "support/window_libraries.hpp"

namespace launcher::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::generation_a;
using testing::generation_b;
using testing::HandoffRoot;

std::optional<owner::IpcInfo> handoff_served_by(const fs::path& root) {
  auto info = client::read_validated_discovery(root, std::string(ipc_flavor));
  if (!info) return std::nullopt;
  return *info;
}

fs::path handoff_process_exe(std::uint32_t pid) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
}

std::expected<std::shared_ptr<client::OwnerSession>, CoreError> handoff_session(
    const HandoffRoot& root) {
  return testing::connect_session(root.path(), std::string(ipc_flavor));
}

std::expected<api::ApplySelfUpdateResponse, CoreError> apply_over_protocol(
    const HandoffRoot& root) {
  auto session = handoff_session(root);
  if (!session) return std::unexpected(session.error());
  return (*session)->invoke_once<api::ApplySelfUpdateResponse>("apply_self_update", std::nullopt,
                                                               json::object());
}

std::expected<api::ListInstancesResponse, CoreError> listed_instances(const HandoffRoot& root) {
  auto session = handoff_session(root);
  if (!session) return std::unexpected(session.error());
  return (*session)->invoke_once<api::ListInstancesResponse>("list_instances", std::nullopt,
                                                             json::object());
}

// Two games as a launch leaves them: real processes (children of this test) recorded as running
// instances of the root, which the daemon adopts at its start. Killed and reaped at the end.
class HandoffGames {
 public:
  explicit HandoffGames(const fs::path& root) {
    for (const std::string id : {"inst-handoff-1", "inst-handoff-2"}) {
      const pid_t pid = launcher::testing::spawn_quiet({"/bin/sleep", "600"});
      EXPECT_GT(pid, 0);
      if (pid <= 0) continue;
      pids_[id] = pid;
      EXPECT_TRUE(launcher::testing::persist_running_record(root, id, pid));
    }
  }
  ~HandoffGames() {
    for (const auto& [id, pid] : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  HandoffGames(const HandoffGames&) = delete;
  HandoffGames& operator=(const HandoffGames&) = delete;

  // Whether the listing shows exactly these games running under their pids.
  bool listed_in(const api::ListInstancesResponse& listed) const {
    std::map<std::string, pid_t> running;
    for (const auto& instance : listed.instances) {
      if (instance.status == "running") {
        running[instance.instance_id] = static_cast<pid_t>(instance.pid);
      }
    }
    return running == pids_;
  }
  bool all_alive() const {
    for (const auto& [id, pid] : pids_) {
      if (::kill(pid, 0) != 0) return false;
    }
    return true;
  }

 private:
  std::map<std::string, pid_t> pids_;
};

// The operation's sidecars left in the root: its gate files and supervision export. The gates'
// replace locks ("….lock") stay by design: a lock file another process may still hold open is
// never removed.
std::vector<std::string> operation_sidecars(const fs::path& root, const std::string& operation_id) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.find(operation_id) != std::string::npos && !name.ends_with(".lock")) {
      found.push_back(name);
    }
  }
  return found;
}

TEST(HandoffDaemonTest, SeededGenerationServesItsRootAndSeesTheRelease) {
  testing::publish_launcher_release(generation_b());
  HandoffRoot root;
  auto daemon = root.start_daemon(generation_a());
  ASSERT_TRUE(daemon);
  const auto info = handoff_served_by(root.path());
  ASSERT_TRUE(info) << daemon->stderr_text();
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(daemon->pid())) << daemon->stderr_text();

  auto session = handoff_session(root);
  ASSERT_TRUE(session) << session.error().message();
  auto checked = (*session)->invoke_once<api::SelfUpdateCheckResponse>(
      "self_update_check", std::nullopt, json::object());
  ASSERT_TRUE(checked) << checked.error().message() << daemon->stderr_text();
  EXPECT_EQ(checked->state, "update-available");
  EXPECT_EQ(checked->current_version, generation_a().version);
  EXPECT_EQ(checked->candidate_version, generation_b().version);

  auto status = daemon->stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon->stderr_text();
}

// The system's timings throughout: the child proves 15 s of readiness before it commits.
TEST(SlowHandoffDaemonTest, AHandsTheRootAndItsGamesToB) {
  testing::publish_launcher_release(generation_b());
  HandoffRoot root;
  const HandoffGames games(root.path());
  auto a = root.start_daemon(generation_a());
  ASSERT_TRUE(a);
  auto before = listed_instances(root);
  ASSERT_TRUE(before) << before.error().message() << a->stderr_text();
  ASSERT_TRUE(games.listed_in(*before)) << a->stderr_text();

  const auto answer = apply_over_protocol(root);
  ASSERT_TRUE(answer) << answer.error().message() << a->stderr_text();
  EXPECT_EQ(*answer, (api::ApplySelfUpdateResponse{"applying", true}));
  const auto a_end = a->wait_for_exit(testing::sign_limit);
  ASSERT_TRUE(a_end) << a->stderr_text();
  EXPECT_TRUE(WIFEXITED(*a_end) && WEXITSTATUS(*a_end) == 0) << a->stderr_text();

  // B finalises once A has gone.
  ASSERT_TRUE(launcher::testing::eventually(
      [&] {
        const auto journal = root.journal();
        return journal && journal->state == "activation_complete" && !journal->bound_triple();
      },
      testing::sign_limit))
      << a->stderr_text();
  const auto info = handoff_served_by(root.path());
  ASSERT_TRUE(info);
  EXPECT_NE(info->pid, static_cast<std::uint32_t>(a->pid()));
  EXPECT_EQ(handoff_process_exe(info->pid), root.entry(generation_b()));
  const auto journal = root.journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->child_pid, std::nullopt);
  EXPECT_EQ(journal->nonce, std::nullopt);
  EXPECT_EQ(journal->target_build_identity, generation_b().identity);
  EXPECT_EQ(root.pointer(), (selfupdate::GenerationPointer{1, root.slot(generation_b()),
                                                           root.slot(generation_a())}));
  // Removed right after the finalised journal is written.
  EXPECT_TRUE(launcher::testing::eventually(
      [&] { return operation_sidecars(root.path(), journal->operation_id).empty(); },
      testing::sign_limit));

  EXPECT_TRUE(games.all_alive());
  auto after = listed_instances(root);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(games.listed_in(*after));
  auto check = handoff_session(root);
  ASSERT_TRUE(check);
  auto checked = (*check)->invoke_once<api::SelfUpdateCheckResponse>("self_update_check",
                                                                     std::nullopt, json::object());
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->current_version, generation_b().version);
  EXPECT_EQ(checked->state, "up-to-date");

  testing::stop_daemon_by_discovery(root.path());
}

// The system's 15 s wait for the health ping.
TEST(SlowHandoffDaemonTest, ACandidateThatNeverPingsIsRolledBack) {
  const auto silent = testing::script_generation("silent", "0.1.29", "exec sleep 300\n");
  testing::publish_launcher_release(silent);
  HandoffRoot root;
  auto a = root.start_daemon(generation_a());
  ASSERT_TRUE(a);

  const auto started = std::chrono::steady_clock::now();
  const auto answer = apply_over_protocol(root);
  ASSERT_TRUE(answer) << answer.error().message() << a->stderr_text();
  EXPECT_EQ(*answer, (api::ApplySelfUpdateResponse{"rolled-back", false}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);

  const auto journal = root.journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->state, "rolled_back");
  EXPECT_EQ(journal->failure_reason, "probe health timeout");
  EXPECT_EQ(root.pointer(), (selfupdate::GenerationPointer{1, root.slot(generation_a()),
                                                           root.slot(generation_a())}));
  // A serves on.
  const auto info = handoff_served_by(root.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(a->pid()));
  auto listed = listed_instances(root);
  EXPECT_TRUE(listed) << listed.error().message();
  auto status = a->stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << a->stderr_text();
}

// The child pauses after its ping, once it holds the lock ("stabilizing"), and is killed there;
// A rolls back once its proof wait has run out. The system's own windows: scaled down, a loaded
// machine's sanitized child missed its ping or lock wait and never reached "stabilizing".
TEST(SlowHandoffDaemonTest, AChildKilledAfterItsPingIsRolledBackAndAServesTheNextStart) {
  testing::publish_launcher_release(generation_b());
  HandoffRoot root;
  root.pause_after("stabilizing");
  auto a = root.start_daemon(generation_a());
  ASSERT_TRUE(a);

  auto answered = std::async(std::launch::async, [&] { return apply_over_protocol(root); });
  const auto child = root.wait_paused("stabilizing");
  ASSERT_TRUE(child) << a->stderr_text();
  EXPECT_NE(*child, a->pid());
  EXPECT_EQ(handoff_process_exe(static_cast<std::uint32_t>(*child)), root.entry(generation_b()));
  // Neither the daemon nor the upgrade child loads the window libraries.
  EXPECT_EQ(testing::mapped_window_libraries(*child), std::vector<std::string>{});
  EXPECT_EQ(testing::mapped_window_libraries(a->pid()), std::vector<std::string>{});
  ASSERT_EQ(::kill(*child, SIGKILL), 0);

  const auto answer = answered.get();
  ASSERT_TRUE(answer) << answer.error().message() << a->stderr_text();
  EXPECT_EQ(*answer, (api::ApplySelfUpdateResponse{"rolled-back", true}));
  const auto a_end = a->wait_for_exit(testing::sign_limit);
  ASSERT_TRUE(a_end) << a->stderr_text();
  const auto journal = root.journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->state, "rolled_back");
  EXPECT_EQ(root.pointer(), (selfupdate::GenerationPointer{1, root.slot(generation_a()),
                                                           root.slot(generation_a())}));

  root.stop_pausing();
  auto next = root.start_daemon(generation_a(), "next");
  ASSERT_TRUE(next);
  const auto info = handoff_served_by(root.path());
  ASSERT_TRUE(info) << next->stderr_text();
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(next->pid()));
  auto status = next->stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << *status << " " << next->stderr_text();
}

}  // namespace
}  // namespace launcher::app
