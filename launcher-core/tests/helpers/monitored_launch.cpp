// A stand-in daemon: starts an instance monitor (itself, by its monitor switch) and a client shell
// script writing into the monitor's pipes, writes "{monitor pid} {client pid}" to root/"pids",
// then sleeps until it is killed. Arguments: data root, client script.
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "install/store.hpp"
#include "logging/log_sink.hpp"
#include "monitor/instance_monitor.hpp"
#include "supervise/monitor_start.hpp"
#include "supervise/spawn.hpp"
#include "supervise/supervision.hpp"

int main(int argc, char** argv) {
  using namespace launcher;
  if (auto code = monitor::instance_monitor_exit_code(argc, argv)) return *code;
  if (argc < 3) return 2;
  const std::filesystem::path root = argv[1];
  // The monitor is this sanitizer-built helper itself: on a loaded machine its start can outlast
  // the system's 5 s handshake, and no test of the stand-in is about that deadline.
  supervise::SupervisionTimings timings;
  timings.handshake.deadline = std::chrono::seconds(30);
  supervise::Supervision supervision(root, nullptr, false, timings);
  auto out = supervise::monitor_pipe();
  auto err = supervise::monitor_pipe();
  if (!out || !err) return 3;
  auto sink = std::make_shared<monitor::LockedLogSink>(
      logging::LogSink(logging::log_dir_for_game(root, "ostrel", "live"), "client"));
  const std::string id = "inst-survivor";
  auto watch =
      supervise::start_monitor(supervision,
                               {id, "ostrel", "live", std::move(out->first), std::move(err->first),
                                sink, install::InstallStore(root / "install")},
                               supervision.timings().handshake);
  if (!watch) return 4;
  auto client = supervise::SpawnCommand::of("/bin/sh", {"-c", argv[2]});
  client.stdout_stream = supervise::Stdio::from_fd(out->second.get());
  client.stderr_stream = supervise::Stdio::from_fd(err->second.get());
  client.new_session = true;
  auto child = supervise::spawn_serialized(client);
  if (!child) return 5;
  out->second.reset();
  err->second.reset();
  {
    std::ofstream pids(root / "pids.tmp");
    pids << watch->monitor_pid << ' ' << child->pid() << '\n';
  }
  std::filesystem::rename(root / "pids.tmp", root / "pids");
  for (;;) ::pause();
}
