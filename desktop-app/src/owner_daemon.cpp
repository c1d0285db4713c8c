/*
 * Runs the owner daemon role. It blocks the termination signals, then starts the owner server with
 * the daemon service, the start-up sweeps and the fetch and hand-off hooks. It serves until a
 * termination request arrives or its authority is lost. A start that fails with OwnerRelaunch or
 * OwnerSupervised ends with exit code 0 after one role line; any other start error goes to
 * print_startup_error. The serving phase ends in a graceful shutdown, whose failure is only
 * reported, and it answers 0.
 */
#include "owner_daemon.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "owner/owner_server.hpp"
#include "owner/termination.hpp"
#include "service/default_core_service.hpp"
#include "supervise/startup_sweeps.hpp"

namespace launcher::app {

namespace {

// This is the poll step while in-flight requests drain. Within the 3 s fenced_answer_budget, the
// drain loop looks at the gate at most about 600 times.
constexpr std::chrono::milliseconds fenced_answer_pause{5};

}  // namespace

// A deferral is a start that another process makes unnecessary. Its line names the selected entry
// and version taken from the error's fields.
std::optional<std::string> deferral_line(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::OwnerRelaunch:
      return fmt::format("owner relaunched as selected generation '{}' ({})", error.field("entry"),
                         error.field("version"));
    case CoreError::Kind::OwnerSupervised:
      return fmt::format("supervised target already serves '{}' ({})", error.field("entry"),
                         error.field("version"));
    default:
      return std::nullopt;
  }
}

int run_owner_daemon(const StartupValues& startup, const EntryHooks& hooks) {
  // The mask is set before OwnerServer::start so that every thread the server starts inherits it.
  if (auto blocked = owner::block_termination_signals(); !blocked) {
    print_startup_error(blocked.error());
  }

  owner::OwnerServerDeps deps;
  deps.make_service = service::make_daemon_service;
  deps.sweeps = supervise::startup_sweeps();
  deps.fetch = hooks.fetch;
  deps.handoff = hooks.handoff;
  auto started = owner::OwnerServer::start(startup.data_root, std::string(ipc_flavor),
                                           startup.dev_mode, std::move(deps));
  if (!started) {
    // A deferring daemon is not a failure: it writes one line and exits with 0 rather than a
    // start-up error.
    if (auto line = deferral_line(started.error())) {
      write_role_line(*line);
      return 0;
    }
    print_startup_error(started.error());
  }
  return serve_owner(std::move(*started));
}

int serve_owner(std::unique_ptr<owner::OwnerServer> server) {
  server->spawn_startup_check();
  server->start_update_scheduler();

  // A termination request ends the wait at once; a lost authority is seen within one period. The
  // launcher's own update fences the gate itself and answers later: the daemon stops only after
  // the update's end, once its answer has been written.
  while (!owner::wait_for_termination_for(authority_watch_period)) {
    // The loop keeps waiting while the server is authoritative or its own update runs. An update
    // fences the gate and answers later, so losing authority during it does not stop the daemon.
    if (server->is_authoritative() || server->self_update_running()) continue;
    write_role_line("owner authority lost; daemon exiting");
    const auto until = std::chrono::steady_clock::now() + fenced_answer_budget;
    // Admitted requests get up to fenced_answer_budget to finish before the graceful shutdown
    // closes the sockets. The loop leaves early once the gate's in-flight count reaches 0.
    while (server->gate()->in_flight() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(fenced_answer_pause);
    }
    break;
  }
  // The shutdown runs on both exits of the loop, a termination request or a lost authority.
  if (auto stopped = owner::OwnerServer::shutdown_graceful(std::move(server)); !stopped) {
    write_role_line(fmt::format("graceful shutdown incomplete: {}", stopped.error().message()));
  }
  return 0;
}

}  // namespace launcher::app
