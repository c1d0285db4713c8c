/*
 * Drives the upgrade child from binding to owner service as one straight sequence on the main
 * thread. A failing step ends the process with a start-up error line through fail_start. Where the
 * outcome means authority is gone or a gate was lost, it ends through end_as with a
 * CoordinatorEnd. The journal from the binding probe is carried through validation or stabilizing
 * to the commit. The server started with the recovery lock is checked for authority at each gate
 * and is finally handed to serve_owner.
 */
#include "upgrade_child_role.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "client/session.hpp"
#include "coordinator_end.hpp"
#include "install/platform.hpp"
#include "owner/owner_server.hpp"
#include "owner/termination.hpp"
#include "owner_daemon.hpp"
#include "platform/current_exe.hpp"
#include "selfupdate/binding.hpp"
#include "selfupdate/commit_gate.hpp"
#include "selfupdate/process_ops.hpp"
#include "selfupdate/rollback.hpp"
#include "selfupdate/supervision_export.hpp"
#include "selfupdate/supervision_windows.hpp"
#include "selfupdate/upgrade_child.hpp"
#include "service/default_core_service.hpp"
#include "supervise/startup_sweeps.hpp"

namespace launcher::app {

namespace {

using selfupdate::Duration;

// Gap between two readiness polls, and between two checks on the parent.
constexpr std::chrono::milliseconds coordinator_pause{100};

// Ends the process with a start-up error (no server is stopped).
[[noreturn]] void fail_start(const CoreError& error) {
  print_startup_error(error);
}

[[noreturn]] void end_as(owner::OwnerServer& server, CoordinatorEnd end,
                         std::string_view detail = {}) {
  // Turns the end and its optional detail into the coordinator's exit and leaves through the
  // server, unlike fail_start.
  end_coordinator(server, coordinator_exit(end, detail));
}

// The parent is gone once its pid no longer reads, or reads as another process.
bool parent_still_running(std::uint32_t pid,
                          const std::optional<platform::ProcessIdentity>& parent) {
  // If no identity was read at the start, the parent counts as gone, so the wait after the commit
  // is skipped.
  if (!parent) return false;
  const auto now = selfupdate::query_process_identity(pid);
  // Equal identities mean the same process still holds the pid. A failed read also counts as gone.
  return now && *now == *parent;
}

void send_health_ping(const std::filesystem::path& data_root, const selfupdate::ChildProbe& probe) {
  auto session = client::OwnerSession::connect(data_root, std::string(ipc_flavor));
  if (!session) fail_start(session.error());
  // Identifies this child by its environment's journal id and nonce, the probe's build identity
  // and target version, and its own pid.
  const selfupdate::HealthPing ping{probe.env.journal_id, probe.env.nonce, probe.build_identity,
                                    probe.journal.target_version,
                                    static_cast<std::uint64_t>(::getpid())};
  auto answered = (*session)->invoke_once<nlohmann::ordered_json>("self_update_health_ping",
                                                                  probe.env.journal_id, ping);
  if (!answered) fail_start(answered.error());
}

void adopt_exported_games(owner::OwnerServer& server, const std::filesystem::path& data_root,
                          const std::string& operation_id, selfupdate::ProcessOps& ops) {
  auto exported = selfupdate::read_supervision_export(data_root, operation_id);
  if (!exported) fail_start(exported.error());
  // An empty result means nothing was exported, so no games are adopted; only a read error is
  // fatal.
  if (!*exported) return;
  const auto adopted = selfupdate::adopt_supervision(**exported, ops);
  // Games lost in the handoff are only reported, and the start goes on with the survivors.
  if (!adopted.lost.empty()) {
    write_role_line(fmt::format("warning: {} supervised game(s) did not survive the handoff",
                                adopted.lost.size()));
  }
  if (adopted.surviving.empty()) return;
  // The state is changed under its mutex because the server already serves on its own threads.
  std::lock_guard lock(server.state()->mutex);
  server.state()->state.adopt_game_processes(adopted.surviving);
}

}  // namespace

int coordinate_upgrade_child(const StartupValues& startup, const selfupdate::UpgradeEnv& env,
                             const EntryHooks& hooks) {
  const selfupdate::HandoffTimings& timings = hooks.handoff;
  // Blocked before any thread is started, so threads created later inherit the blocked set.
  if (auto blocked = owner::block_termination_signals(); !blocked) fail_start(blocked.error());

  const auto data_root = selfupdate::upgrade_data_root(startup.data_root);
  const auto layout = selfupdate::SelfUpdateLayout::of_data_root(data_root);
  auto executable = platform::current_exe();
  if (!executable) {
    fail_start(CoreError::io("cannot locate launcher binary: " + executable.error().text()));
  }
  auto platform = install::current_platform();
  if (!platform) fail_start(platform.error());

  selfupdate::RealProcessOps ops(timings);
  selfupdate::SystemClock clock;
  // Waits up to the binding timeout for the journal to bind this executable on this platform. The
  // probe carries the journal, environment and build identity used below.
  auto probe = selfupdate::child_await_binding(layout, ops, clock, env, *executable,
                                               platform->first, timings.binding_timeout);
  if (!probe) fail_start(probe.error());
  // Read now: a pid reused by another process later must not keep the wait going for ever.
  const auto parent = selfupdate::query_process_identity(env.parent_pid);
  const bool restart = env.restart_child;

  if (!restart) send_health_ping(data_root, *probe);

  auto lock = selfupdate::acquire_recovery_lock(data_root, clock, timings.child_lock_timeout,
                                                timings.recovery_lock_retry);
  if (!lock) fail_start(lock.error());

  selfupdate::SelfUpdateJournal journal = probe->journal;
  // A restarted child checks the journal against the expected build and keeps it. A handoff child
  // moves it to stabilizing and commits the journal that step returns.
  if (restart) {
    if (auto valid = selfupdate::child_restart_validate(layout, journal, env.expected_build);
        !valid) {
      fail_start(valid.error());
    }
  } else {
    auto stabilizing = selfupdate::child_enter_stabilizing(layout, *probe, clock);
    if (!stabilizing) fail_start(stabilizing.error());
    journal = std::move(*stabilizing);
  }

  owner::OwnerServerDeps deps;
  deps.make_service = service::make_daemon_service;
  deps.sweeps = supervise::startup_sweeps();
  deps.fetch = hooks.fetch;
  deps.handoff = timings;
  auto started = owner::OwnerServer::start_with_lock_in_mode(
      std::move(*lock), data_root, std::string(ipc_flavor), startup.dev_mode, true,
      std::move(deps));
  if (!started) fail_start(started.error());
  auto& server = **started;
  adopt_exported_games(server, data_root, env.journal_id, ops);
  // Only now: the supervision's watchers must see the handed-over games among its records.
  server.start_supervision();

  selfupdate::ReadinessTracker tracker;
  const auto readiness_start = std::chrono::steady_clock::now();
  // Loops until a poll proves readiness. Each round first asks whether to stand down, given
  // authority and the time since readiness_start.
  for (;;) {
    if (auto end = readiness_stand_down(server.is_authoritative(),
                                        std::chrono::steady_clock::now() - readiness_start,
                                        timings.readiness_deadline)) {
      end_as(server, *end);
    }
    // The tracker is declared outside the loop, so what it counts carries from one poll to the
    // next.
    if (selfupdate::child_readiness_poll(layout, env.journal_id, env.nonce, probe->build_identity,
                                         clock, tracker, timings.readiness_required,
                                         timings.self_status_timeout)) {
      break;
    }
    std::this_thread::sleep_for(coordinator_pause);
  }

  auto committed = selfupdate::child_commit_activation(
      layout, journal, restart ? selfupdate::gate_kind_restart : selfupdate::gate_kind_handoff,
      clock);
  if (!committed) fail_start(committed.error());
  // An error is fatal. A false result means the commit was lost, and the child stands down instead
  // of retrying.
  if (!*committed) end_as(server, CoordinatorEnd::commit_lost);

  if (!restart) {
    // Authority is checked on every round, so a fenced child leaves instead of waiting on.
    while (parent_still_running(env.parent_pid, parent)) {
      if (!server.is_authoritative()) end_as(server, CoordinatorEnd::fenced_awaiting_parent);
      std::this_thread::sleep_for(coordinator_pause);
    }
    // Checked once more because the loop may end without running a single round.
    if (!server.is_authoritative()) end_as(server, CoordinatorEnd::fenced_awaiting_parent);
  }

  // Also covers the restart path, which skipped the parent wait.
  if (!server.is_authoritative()) end_as(server, CoordinatorEnd::fenced_before_finalization);
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  const auto own = selfupdate::query_process_identity(own_pid);
  if (!own) end_as(server, CoordinatorEnd::identity_uninspectable);
  // The start time is saturated to 64 bits and paired with the boot identity to name this process
  // at the finalize gate.
  const selfupdate::ChildProcessIdentity own_identity{
      platform::saturate_u64(own->process_start_time_nanos), own->boot_identity};
  auto finalize_won = selfupdate::claim_finalize_gate(layout, env.journal_id, own_pid, own_identity,
                                                      env.nonce, clock);
  if (!finalize_won) fail_start(finalize_won.error());
  // False means another claimant won the finalize gate.
  if (!*finalize_won) end_as(server, CoordinatorEnd::finalize_lost);
  {
    // The authority check and the finalize both run inside the settle guard's scope; the guard is
    // released at the closing brace.
    auto settle = server.settle_guard();
    if (!server.is_authoritative()) end_as(server, CoordinatorEnd::fenced_before_finalization);
    auto finalized = selfupdate::finalize_activation(layout, env.journal_id, clock);
    if (!finalized) {
      // A failed finalize stands down with the error's message as detail instead of printing a
      // start-up error.
      end_as(server, CoordinatorEnd::finalize_superseded, finalized.error().message());
    }
  }
  // Readiness-only mode ends only after finalize has succeeded; the server then serves as the
  // owner daemon until it shuts down.
  server.service().controls->set_readiness_only(false);
  return serve_owner(std::move(*started));
}

}  // namespace launcher::app
