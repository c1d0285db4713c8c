/*
 * Runs the instance monitor role. The arguments are scanned for the switch and the spec is
 * decoded. Standard streams are pointed at /dev/null, and two pump threads take over the spec's
 * pipe descriptors while sharing one locked log sink and one tail. The monitor then publishes its
 * own pid and process identity through a write to a temporary file followed by a rename. It joins
 * both pumps, and only then writes the tail file followed by the exit file. Any failure before the
 * join detaches whichever pumps started rather than waiting for them.
 */
#include "monitor/instance_monitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto/uuid.hpp"
#include "files/unique_fd.hpp"
#include "monitor/pump.hpp"
#include "monitor/records.hpp"
#include "platform/process_identity.hpp"
#include "supervise/short_id.hpp"
#include "sync/thread_name.hpp"

namespace launcher::monitor {
namespace {

// Errors come out as Io with the text "step: cause".
CoreError monitor_failure(std::string_view step, std::string_view cause) {
  return CoreError::io(std::string(step) + ": " + std::string(cause));
}

std::string errno_text(int error) {
  // Only the first field of the errno error is kept, as the cause text.
  return CoreError::from_errno(error).fields()[0];
}

// Creates or truncates `path` and writes `bytes` with plain writes; the errno on failure.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_TRUNC makes a rerun replace any earlier content; the file is created with mode 0600.
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Short writes are handled by dropping the bytes already written and writing the rest; EINTR
    // is retried.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A pump thread; none when the system refused to start it.
std::optional<std::thread> start_pump(std::string name, int fd, std::shared_ptr<LockedLogSink> sink,
                                      std::shared_ptr<LockedTail> tail, std::string instance_id) {
  try {
    // The lambda holds its own copies of the shared pointers, so the sink and tail stay alive for
    // detached pumps after this function returns.
    return std::thread([name = std::move(name), fd, sink, tail, id = std::move(instance_id)] {
      sync::set_current_thread_name(name);
      pump_stream(fd, *sink, *tail, id);
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> instance_monitor_spec(std::span<const std::string> args) {
  // The scan starts after the program name, and the first occurrence of the switch wins.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == instance_monitor_switch) {
      return i + 1 < args.size() ? args[i + 1] : std::string();
    }
  }
  return std::nullopt;
}

std::optional<int> instance_monitor_exit_code(std::span<const std::string> args) {
  const auto spec = instance_monitor_spec(args);
  if (!spec) return std::nullopt;
  if (auto done = run_instance_monitor(*spec); !done) {
    std::fprintf(stderr, "instance log monitor failed: %s\n", done.error().debug().c_str());
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

std::optional<int> instance_monitor_exit_code(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return instance_monitor_exit_code(args);
}

std::expected<void, CoreError> run_instance_monitor(std::string_view spec_text) {
  auto spec = read_monitor_spec(spec_text);
  if (!spec) return std::unexpected(monitor_failure("monitor spec decode failed", spec.error()));

  files::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) {
    return std::unexpected(monitor_failure("monitor null open failed", errno_text(errno)));
  }
  for (int target = 0; target < 3; ++target) {
    // Descriptors 0, 1 and 2 are replaced by /dev/null, whatever they held before.
    if (::dup2(null_fd.get(), target) < 0) {
      return std::unexpected(CoreError::io("monitor stdio redirect failed"));
    }
  }
  // Only the extra descriptor is closed; 0–2 keep their own references to /dev/null.
  null_fd.reset();

  auto sink = std::make_shared<LockedLogSink>(logging::LogSink(spec->log_dir, "client"));
  auto tail = std::make_shared<LockedTail>();
  const std::string short_name = supervise::short_id(spec->instance_id);
  // The pumps own the descriptors from here and close them when their streams end.
  auto out_pump =
      start_pump("mon-pump-out-" + short_name, spec->out_fd, sink, tail, spec->instance_id);
  auto err_pump =
      start_pump("mon-pump-err-" + short_name, spec->err_fd, sink, tail, spec->instance_id);
  // From a failure on, the pumps are left to die with the process.
  auto abandon_pumps = [&] {
    if (out_pump) out_pump->detach();
    if (err_pump) err_pump->detach();
  };
  // A pump that never started never took ownership of its descriptor, so that descriptor is closed
  // here; a started pump is detached still holding its own.
  if (!out_pump || !err_pump) {
    if (!out_pump) ::close(spec->out_fd);
    if (!err_pump) ::close(spec->err_fd);
    abandon_pumps();
    return std::unexpected(CoreError::io("monitor pump spawn failed"));
  }

  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  // The start time and boot identity are recorded alongside the pid, so the record names this
  // exact process.
  const auto identity = platform::current_process_identity(own_pid);
  if (!identity) {
    abandon_pumps();
    return std::unexpected(CoreError::io("monitor cannot establish its own process identity"));
  }

  const std::filesystem::path record_path(spec->monitor_path);
  if (record_path.has_parent_path()) {
    std::error_code ec;
    // create_directories succeeds when the directories already exist.
    std::filesystem::create_directories(record_path.parent_path(), ec);
    if (ec) {
      abandon_pumps();
      return std::unexpected(monitor_failure("monitor sidecar dir create failed",
                                             CoreError::from_system_error(ec).fields()[0]));
    }
  }
  const std::string record = encode_monitor_record(
      MonitorRecord{own_pid, identity->process_start_time_nanos, identity->boot_identity});
  auto uuid = crypto::random_uuid();
  if (!uuid) {
    abandon_pumps();
    return std::unexpected(monitor_failure("monitor record write failed", uuid.error().message()));
  }
  std::filesystem::path temporary = record_path;
  // The temporary file sits in the record's own directory. For example, "mon.json" for pid 4242
  // becomes "mon.tmp-4242-{uuid}".
  temporary.replace_extension("tmp-" + std::to_string(own_pid) + "-" + *uuid);
  if (const int error = write_whole_file(temporary, record); error != 0) {
    abandon_pumps();
    return std::unexpected(monitor_failure("monitor record write failed", errno_text(error)));
  }
  // rename within one directory replaces the record atomically, so a reader sees either the old
  // record or the whole new one. On failure the temporary file is left in place.
  if (::rename(temporary.c_str(), record_path.c_str()) != 0) {
    abandon_pumps();
    return std::unexpected(monitor_failure("monitor record commit failed", errno_text(errno)));
  }

  // Each join returns only once its stream reads end-of-file or fails, meaning every holder of the
  // client's output has closed it.
  out_pump->join();
  err_pump->join();

  std::string joined;
  {
    std::lock_guard lock(tail->mutex);
    // Both pumps have finished by now, so this is the final tail.
    joined = tail->tail.joined();
  }
  // The exit file comes strictly after the tail, so a reader that sees it finds the whole tail.
  if (const int error = write_whole_file(spec->tail_path, joined); error != 0) {
    return std::unexpected(monitor_failure("monitor tail write failed", errno_text(error)));
  }
  // Failures from here on need no detaching, because both pumps are already joined.
  const std::string exit_document = encode_monitor_exit(MonitorExit{spec->instance_id, true});
  if (const int error = write_whole_file(spec->exit_path, exit_document); error != 0) {
    return std::unexpected(monitor_failure("monitor exit write failed", errno_text(error)));
  }
  return {};
}

}  // namespace launcher::monitor
