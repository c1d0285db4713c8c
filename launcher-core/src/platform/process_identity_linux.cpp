// Linux: /proc/<pid>/stat and the kernel's boot id.
#ifdef __linux__

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string>

#include "platform/process_identity.hpp"

namespace launcher::platform {
namespace {

// Pids 0 and 1 are never queried: kill with pid 0 would signal the caller's own process group.
constexpr std::uint32_t first_ordinary_pid = 2;
// Field 22 (start time) counted from field 3 (state), the first after the command name.
constexpr std::size_t start_time_index = 22 - 3;
// Reading stops once this many bytes are held. The last read may add up to 511 more, since each
// read asks for a full 512-byte buffer.
constexpr std::size_t stat_read_limit = 4096;

// Values above INT_MAX would turn negative as pid_t, which kill reads as a process group, so they
// count as not queryable.
bool pid_queryable(std::uint32_t pid) {
  return pid >= first_ordinary_pid && pid <= static_cast<std::uint32_t>(INT_MAX);
}

// The whole of a small /proc file, or none.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[512];
  while (text.size() < stat_read_limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried instead of being taken as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error discards what was read, so a partial text is never returned; end of file
      // keeps it.
      if (n < 0) text.clear();
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A failed open, a failed read and an empty file all give none.
  if (text.empty()) return std::nullopt;
  return text;
}

struct StatFields {
  char state = 0;
  std::uint64_t start_ticks = 0;
};

// The command name may hold spaces and parentheses, so the fields are taken after the last ')'.
std::optional<StatFields> read_stat(std::uint32_t pid) {
  if (!pid_queryable(pid)) return std::nullopt;
  const auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // rfind, not find, because a command name such as "a) b" holds a ')' of its own.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  StatFields out;
  std::size_t index = 0;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    const auto token = rest.substr(0, end);
    if (index == 0) {
      // Index 0 is the state field, a single letter; anything longer means the line is not as
      // expected.
      if (token.size() != 1) return std::nullopt;
      out.state = token[0];
    } else if (index == start_time_index) {
      // The whole token must be digits that fit in 64 bits; trailing characters or overflow give
      // none.
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out.start_ticks);
      if (ec != std::errc{} || ptr != token.data() + token.size()) return std::nullopt;
      return out;
    }
    ++index;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Reached when fewer than twenty fields follow the name.
  return std::nullopt;
}

// 'Z' is a zombie and 'X' a dead task; both can still have a stat file but no longer run.
bool is_zombie_state(char state) {
  return state == 'Z' || state == 'X';
}

std::optional<StartNanos> start_nanos_of(const StatFields& stat) {
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  // Multiplying before dividing keeps sub-second precision. Example: 12345 ticks at 100 per second
  // give 12345 * 10^9 / 100 = 123,450,000,000 ns.
  return static_cast<StartNanos>(stat.start_ticks) * 1'000'000'000u /
         static_cast<StartNanos>(ticks_per_second);
}

// Empty when the boot id cannot be read. The trailing newline and spaces are trimmed so the id
// compares as plain text.
std::string boot_id() {
  auto text = read_small_file("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text;
}

}  // namespace

// A pid that has exited but not been reaped is a zombie here, so it gets no identity.
std::optional<ProcessIdentity> get_process_identity(std::uint32_t pid) {
  const auto stat = read_stat(pid);
  if (!stat || is_zombie_state(stat->state)) return std::nullopt;
  const auto nanos = start_nanos_of(*stat);
  if (!nanos) return std::nullopt;
  return ProcessIdentity{*nanos, boot_id()};
}

// The start time since boot in whole seconds, truncated from the tick count; zombies give none.
std::optional<std::uint64_t> current_process_start_time(std::uint32_t pid) {
  const auto record = read_process_record(pid);
  if (!record || record->zombie) return std::nullopt;
  return record->start_seconds;
}

Liveness probe_liveness(std::uint32_t pid) {
  if (!pid_queryable(pid)) return Liveness::gone;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return Liveness::alive;
  // Signal 0 only checks existence and permission. ESRCH means no such process, while EPERM or any
  // other error leaves the answer unknown.
  return errno == ESRCH ? Liveness::gone : Liveness::unknown;
}

std::optional<ProcessRecord> read_process_record(std::uint32_t pid) {
  const auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  const auto nanos = start_nanos_of(*stat);
  if (!nanos) return std::nullopt;
  // Unlike get_process_identity, this returns zombies with a flag. The start time is in whole
  // seconds: 123,450,000,000 ns gives 123.
  return ProcessRecord{static_cast<std::uint64_t>(*nanos / 1'000'000'000u),
                       is_zombie_state(stat->state)};
}

}  // namespace launcher::platform

#endif  // __linux__
