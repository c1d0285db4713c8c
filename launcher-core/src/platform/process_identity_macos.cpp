// macOS: the BSD process information and the kernel's boot time.
#ifdef __APPLE__

#include <libproc.h>
#include <signal.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/process_identity.hpp"

namespace launcher::platform {
namespace {

// Returned as the boot identity when the boot time cannot be read or reads as zero.
constexpr std::string_view unreadable_boot_identity = "macos-boot";
constexpr std::uint32_t zombie_status = 5;  // SZOMB

// Same bounds as on Linux: pids 0 and 1, and values that would turn negative as int or pid_t, are
// never queried.
bool pid_queryable(std::uint32_t pid) {
  return pid >= 2 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

// The reply is accepted only when it fills the whole structure; any shorter count gives none.
// Zeroing first keeps every byte defined.
std::optional<proc_bsdinfo> bsd_info(std::uint32_t pid) {
  if (!pid_queryable(pid)) return std::nullopt;
  proc_bsdinfo info;
  std::memset(&info, 0, sizeof info);
  const int n = ::proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 1, &info, sizeof info);
  if (n != static_cast<int>(sizeof info)) return std::nullopt;
  return info;
}

// Read afresh on every query.
std::string boot_identity() {
  int name[2] = {CTL_KERN, KERN_BOOTTIME};
  timeval boot{};
  std::size_t size = sizeof boot;
  // A zero boot time is treated like a failed call.
  if (::sysctl(name, 2, &boot, &size, nullptr, 0) != 0 || (boot.tv_sec == 0 && boot.tv_usec == 0)) {
    return std::string(unreadable_boot_identity);
  }
  return btime_boot_identity(static_cast<std::uint64_t>(boot.tv_sec),
                             static_cast<std::uint64_t>(boot.tv_usec));
}

}  // namespace

std::optional<ProcessIdentity> get_process_identity(std::uint32_t pid) {
  const auto info = bsd_info(pid);
  // Zombies yield none. The start seconds and microseconds both go to start_nanos.
  if (!info || info->pbi_status == zombie_status) return std::nullopt;
  return ProcessIdentity{start_nanos(info->pbi_start_tvsec, info->pbi_start_tvusec),
                         boot_identity()};
}

std::optional<std::uint64_t> current_process_start_time(std::uint32_t pid) {
  const auto info = bsd_info(pid);
  if (!info || info->pbi_status == zombie_status) return std::nullopt;
  // Whole seconds only; the microseconds are dropped.
  return info->pbi_start_tvsec;
}

Liveness probe_liveness(std::uint32_t pid) {
  if (!pid_queryable(pid)) return Liveness::gone;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return Liveness::alive;
  return errno == ESRCH ? Liveness::gone : Liveness::unknown;
}

// As on Linux, this returns zombies with a flag instead of refusing them.
std::optional<ProcessRecord> read_process_record(std::uint32_t pid) {
  const auto info = bsd_info(pid);
  if (!info) return std::nullopt;
  return ProcessRecord{info->pbi_start_tvsec, info->pbi_status == zombie_status};
}

}  // namespace launcher::platform

#endif  // __APPLE__
