#include "owner_daemon.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "owner/owner_server.hpp"
#include "owner/termination.hpp"
#include "service/default_core_service.hpp"
#include "supervise/startup_sweeps.hpp"

namespace launcher::app {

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

int run_owner_daemon(const StartupValues& startup) {
  if (auto blocked = owner::block_termination_signals(); !blocked) {
    print_startup_error(blocked.error());
  }

  owner::OwnerServerDeps deps;
  deps.make_service = service::make_daemon_service;
  deps.sweeps = supervise::startup_sweeps();
  auto started = owner::OwnerServer::start(startup.data_root, std::string(ipc_flavor),
                                           startup.dev_mode, std::move(deps));
  if (!started) {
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

  // A termination request ends the wait at once; a lost authority is seen within one period.
  while (!owner::wait_for_termination_for(authority_watch_period)) {
    if (!server->is_authoritative()) {
      write_role_line("owner authority lost; daemon exiting");
      break;
    }
  }
  if (auto stopped = owner::OwnerServer::shutdown_graceful(std::move(server)); !stopped) {
    write_role_line(fmt::format("graceful shutdown incomplete: {}", stopped.error().message()));
  }
  return 0;
}

}  // namespace launcher::app
