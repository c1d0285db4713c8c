// Runs an owner daemon the way the daemon's entry does: blocks the termination signals before any
// thread starts, runs the election and the server's start on the data root named by its first
// argument (with a fake command service), starts the update polls, and serves until SIGTERM or
// SIGINT arrives or authority is lost; then shuts down gracefully.
//
// Options after the data root: "--hold-admitted <ms>" keeps one admitted operation for that long;
// "--stuck-poll <ms>" makes every update poll take that long.
// Exit codes: 0 after a clean shutdown, 1 after an incomplete one (reported on standard error),
// 2 for bad arguments, 3 when the start failed (reported on standard error).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "owner/owner_server.hpp"
#include "owner/termination.hpp"
#include "supervise/startup_sweeps.hpp"
#include "support/fake_daemon_service.hpp"

using namespace launcher;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (!owner::block_termination_signals()) return 2;
  const std::filesystem::path root = argv[1];
  long hold_admitted_ms = 0;
  long stuck_poll_ms = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const long value = std::atol(argv[i + 1]);
    if (option == "--hold-admitted") {
      hold_admitted_ms = value;
    } else if (option == "--stuck-poll") {
      stuck_poll_ms = value;
    } else {
      return 2;
    }
  }

  auto service = std::make_shared<testing::FakeDaemonService>();
  if (stuck_poll_ms > 0) {
    service->on_poll = [stuck_poll_ms](const std::atomic<bool>&) {
      // The tests signal only once the poll is really in flight.
      std::fputs("poll started\n", stderr);
      std::fflush(stderr);
      std::this_thread::sleep_for(std::chrono::milliseconds(stuck_poll_ms));
    };
  }
  owner::OwnerServerDeps deps;
  deps.make_service = testing::factory_for(service);
  deps.sweeps = supervise::startup_sweeps();
  auto started = owner::OwnerServer::start(root, "public", false, std::move(deps));
  if (!started) {
    fmt::print(stderr, "start failed: {}\n", started.error().message());
    return 3;
  }
  auto server = std::move(*started);
  server->spawn_startup_check();
  server->start_update_scheduler();
  if (hold_admitted_ms > 0) {
    auto guard = server->gate()->enter();
    if (!guard) return 2;
    std::thread([held = std::make_shared<owner::GateGuard>(std::move(*guard)), hold_admitted_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_admitted_ms));
    }).detach();
  }
  fmt::print(stderr, "serving\n");

  constexpr auto authority_check = std::chrono::milliseconds(500);
  while (!owner::wait_for_termination_for(authority_check)) {
    if (!server->is_authoritative()) {
      fmt::print(stderr, "owner authority lost; daemon exiting\n");
      break;
    }
  }
  auto stopped = owner::OwnerServer::shutdown_graceful(std::move(server));
  if (!stopped) {
    fmt::print(stderr, "graceful shutdown incomplete: {}\n", stopped.error().message());
    return 1;
  }
  return 0;
}
