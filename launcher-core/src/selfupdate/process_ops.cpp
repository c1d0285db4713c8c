/*
 * POSIX process operations for self-update. Probes are spawned with a filtered environment,
 * standard streams on /dev/null and a clean signal setup. Each spawned pid is kept in `retained_`,
 * and only the processes recorded there are reaped or killed by this class. Liveness and identity
 * come from the platform query, matched on start time and boot identity. `signal_bound` and
 * `request_cooperative_shutdown_bound` act on a recorded child only after that match; the latter
 * sends one request line to the endpoint named in the owner's discovery document.
 */
#include "selfupdate/process_ops.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "crypto/constant_time.hpp"
#include "net/buffered_reader.hpp"
#include "net/tcp.hpp"
#include "net/write_all.hpp"
#include "owner/discovery.hpp"
#include "selfupdate/capped_line.hpp"
#include "selfupdate/cooperative_request.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/durable_commit.hpp"
#include "selfupdate/upgrade_env.hpp"

extern char** environ;

namespace launcher::selfupdate {
namespace {

constexpr auto exit_poll_pause = std::chrono::milliseconds(5);
// A bound on the owner's one-line reply; a real reply is a few dozen bytes.
constexpr std::size_t cooperative_reply_cap = 8192;

// The spawner's environment without the variables a probe must never inherit, then `env` in
// order, a later pair replacing an earlier value of the same name.
std::vector<std::string> probe_environment(const EnvPairs& env) {
  std::vector<std::string> entries;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** item = environ; item && *item; ++item) {
    const std::string_view entry(*item);
    const auto name = name_of(entry);
    // These two variables are dropped even when `env` does not set them again.
    if (name == upgrade_restart_var || name == appimage_var) continue;
    entries.emplace_back(entry);
  }
  // Each pair replaces only the first entry of its name, or else is appended; for example, an
  // inherited PATH and env {PATH=/a, PATH=/b} leave a single PATH=/b in the inherited position.
  for (const auto& [name, value] : env) {
    std::string entry = name + "=" + value;
    bool replaced = false;
    for (auto& existing : entries) {
      if (name_of(existing) == name) {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.push_back(std::move(entry));
  }
  return entries;
}

ProcessEnd probe_end_of_status(int status) {
  // Any nonzero value in the low seven bits is taken as an end through a signal with code 0;
  // otherwise the exit code comes from the status.
  if ((status & 0x7f) != 0) return ProcessEnd{true, 0};
  return ProcessEnd{false, static_cast<std::uint8_t>(WEXITSTATUS(status))};
}

}  // namespace

std::string_view signal_outcome_name(SignalOutcome outcome) {
  switch (outcome) {
    case SignalOutcome::Signaled:
      return "Signaled";
    case SignalOutcome::AlreadyGone:
      return "AlreadyGone";
    case SignalOutcome::RefusedNonceMismatch:
      return "RefusedNonceMismatch";
    case SignalOutcome::RefusedCooperative:
      return "RefusedCooperative";
  }
  return "AlreadyGone";
}

bool identity_matches(const std::optional<platform::ProcessIdentity>& live,
                      const ChildProcessIdentity& recorded) {
  // No live identity never matches, and a pid alone is not enough, since both the start time and
  // the boot identity must equal the record.
  return live && live->process_start_time_nanos == recorded.process_start_time_nanos &&
         live->boot_identity == recorded.boot_identity;
}

std::optional<platform::ProcessIdentity> query_process_identity(std::uint32_t pid) {
  return platform::current_process_identity(pid);
}

std::optional<platform::ProcessIdentity> RealProcessOps::query(std::uint32_t pid) const {
  return query_process_identity(pid);
}

std::expected<std::uint32_t, CoreError> RealProcessOps::spawn_probe(
    const std::filesystem::path& executable, const EnvPairs& env) {
  auto environment = probe_environment(env);
  std::vector<char*> envp;
  // `envp` points into `environment` and `argv` points into `program`; both stay alive until the
  // spawn call returns.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = executable.string();
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  // Close-on-exec covers our own descriptors; this also covers any a library left inheritable.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no blocked signals and SIGPIPE at its default action, whatever the
  // launcher itself blocks or ignores.
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &files, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) {
    return std::unexpected(CoreError::io(
        fmt::format("self-update probe spawn failed at {}: {}", program, system_error_text(rc))));
  }
  // Only pids recorded here can later be reaped or killed by this object.
  retained_[static_cast<std::uint32_t>(pid)] = pid;
  return static_cast<std::uint32_t>(pid);
}

std::optional<ProcessEnd> RealProcessOps::reap_retained(std::uint32_t pid) {
  const auto found = retained_.find(pid);
  if (found == retained_.end()) return std::nullopt;
  int status = 0;
  const pid_t reaped = ::waitpid(found->second, &status, WNOHANG);
  // With WNOHANG, a running child gives 0 and a failed wait gives -1; either way the entry is kept
  // for a later attempt.
  if (reaped != found->second) return std::nullopt;
  // The entry is removed once reaped, since the pid may then be reused by an unrelated process.
  retained_.erase(found);
  return probe_end_of_status(status);
}

std::optional<ProcessEnd> RealProcessOps::poll_exit(std::uint32_t pid) {
  if (auto end = reap_retained(pid)) return end;
  if (query(pid)) return std::nullopt;
  // A retained child that ended after the first look is unreadable now, and its own status is
  // there to be reaped: only a process these operations cannot reap ends "through a signal".
  if (auto end = reap_retained(pid)) return end;
  return ProcessEnd{true, 0};
}

std::optional<ProcessEnd> RealProcessOps::wait_exit(std::uint32_t pid, Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto end = reap_retained(pid)) return end;
    // A process not spawned here that is no longer visible returns none, as does the deadline
    // passing; only a reaped retained child yields an end.
    if (!retains(pid) && !query(pid)) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(exit_poll_pause);
  }
}

SignalOutcome RealProcessOps::signal_bound(std::uint32_t pid, const ChildProcessIdentity& recorded,
                                           std::string_view bound_nonce,
                                           std::optional<std::string_view> observed_nonce,
                                           bool revoking) {
  // Identity comes first: a record that no longer matches a live process is reported gone without
  // looking at nonces.
  if (!identity_matches(query(pid), recorded)) return SignalOutcome::AlreadyGone;
  // The nonce comparison takes constant time, and a missing observed nonce is refused like a wrong
  // one.
  if (!observed_nonce || !crypto::equal_constant_time(*observed_nonce, bound_nonce)) {
    return SignalOutcome::RefusedNonceMismatch;
  }
  const auto declined = signal_platform() == cooperative_platform
                            ? SignalOutcome::RefusedCooperative
                            : SignalOutcome::AlreadyGone;
  // Revocation never kills; it reports only the outcome a declined kill would give on this
  // platform.
  if (revoking) return declined;
  return kill_retained(pid) ? SignalOutcome::Signaled : declined;
}

bool RealProcessOps::request_cooperative_shutdown_bound(const SelfUpdateLayout& layout,
                                                        std::uint32_t pid,
                                                        const ChildProcessIdentity& recorded,
                                                        std::string_view nonce) {
  // The result is true when the request was not accepted, and false only when a reply arrives and
  // is accepted.
  constexpr bool not_accepted = true;
  if (signal_platform() != cooperative_platform) return not_accepted;
  if (!identity_matches(query(pid), recorded)) return not_accepted;
  auto text = read_self_update_document(layout.data_root / owner::discovery_file_name);
  if (!text) return not_accepted;
  auto discovery = codec::from_text<owner::IpcInfo>(*text);
  // The discovery document must name the same pid, so the request goes only to the endpoint of the
  // recorded child.
  if (!discovery || discovery->pid != pid) return not_accepted;
  std::string_view endpoint = discovery->endpoint;
  if (endpoint.starts_with(owner::endpoint_scheme)) endpoint.remove_prefix(6);
  const auto address = net::parse_socket_address(endpoint);
  if (!address) return not_accepted;
  auto connection = net::connect_tcp(*address, net::Deadline::after(request_timeout_));
  if (connection.status != net::ConnectStatus::connected) return not_accepted;
  const auto line = cooperative_request_line(pid, recorded.boot_identity, nonce) + "\n";
  const auto written =
      net::write_all(connection.fd.get(), line, net::Deadline::after(request_timeout_));
  if (written.status != net::WriteStatus::written) return not_accepted;
  net::BufferedReader reader(connection.fd.get());
  auto reply =
      read_capped_line(reader, net::Deadline::after(request_timeout_), cooperative_reply_cap);
  if (!reply) return not_accepted;
  return !cooperative_reply_accepted(*reply);
}

bool RealProcessOps::kill_retained(std::uint32_t pid) {
  const auto found = retained_.find(pid);
  if (found == retained_.end()) return false;
  ::kill(found->second, SIGKILL);
  int status = 0;
  // The wait blocks and is retried after signal interruptions, so the killed child is reaped
  // before its entry is erased.
  while (::waitpid(found->second, &status, 0) < 0 && errno == EINTR) {
  }
  retained_.erase(found);
  return true;
}

}  // namespace launcher::selfupdate
