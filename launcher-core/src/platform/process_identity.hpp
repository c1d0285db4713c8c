// Process identity: a process id together with the process's start time and the identity of the
// current boot, so that a reused process id is never taken for the process recorded earlier.
//
// Every place that records a process and later acts on it (signalling a game, adopting a game
// after a daemon restart, a cooperative shutdown request, the self-update's parent and child,
// instance records) records and compares this identity. Stateless; any thread, any time.
//
// Sources: on macOS the start time is the BSD process information's start seconds and
// microseconds and the boot identity is "btime-{s}.{us:06}" from the kernel's boot time. On Linux
// the start time is field 22 of /proc/<pid>/stat (clock ticks since boot) in nanoseconds and the
// boot identity is the kernel's random boot id: both are fixed for the life of the process and
// the boot, so a stepped wall clock never changes an identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace launcher::platform {

// Unsigned 128-bit nanoseconds: seconds × 10⁹ + microseconds × 10³ never overflows.
using StartNanos = unsigned __int128;

struct ProcessIdentity {
  StartNanos process_start_time_nanos = 0;
  // Never empty once it leaves `current_process_identity`.
  std::string boot_identity;

  // The same process: both parts equal, the boot identities byte for byte.
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The boot identity used when the platform's source yields empty text.
inline constexpr std::string_view absolute_start_boot_identity = "absolute-start";

// The raw query: none for pid 0 or 1 (or above the largest signed 32-bit number), for a process
// that does not exist, when the system's record is incomplete, or for a zombie.
std::optional<ProcessIdentity> get_process_identity(std::uint32_t pid);

// `get_process_identity` with an empty boot identity replaced by "absolute-start". The operation
// every caller uses; it can be handed around as a plain function value.
std::optional<ProcessIdentity> current_process_identity(std::uint32_t pid);

// The start time in whole seconds (the identity's nanoseconds divided by 10⁹); none for pid 0 or
// 1, a failed query or a zombie.
std::optional<std::uint64_t> current_process_start_time(std::uint32_t pid);

// Whether `pid` still carries `recorded`: false whenever no identity can be read now.
bool still_same_process(std::uint32_t pid, const ProcessIdentity& recorded);

// Start seconds and microseconds in nanoseconds, exactly: s × 10⁹ + us × 10³.
constexpr StartNanos start_nanos(std::uint64_t seconds, std::uint64_t micros) {
  return static_cast<StartNanos>(seconds) * 1'000'000'000u +
         static_cast<StartNanos>(micros) * 1000u;
}

// A 128-bit start time in 64 bits, held at the largest 64-bit value.
constexpr std::uint64_t saturate_u64(StartNanos nanos) {
  constexpr std::uint64_t max = ~std::uint64_t{0};
  return nanos > max ? max : static_cast<std::uint64_t>(nanos);
}

// "btime-{seconds}.{microseconds padded to six digits}".
std::string btime_boot_identity(std::uint64_t seconds, std::uint64_t micros);

// Whether a process id is alive as the system's signal-0 test tells it.
enum class Liveness : std::uint8_t { alive, gone, unknown };
Liveness probe_liveness(std::uint32_t pid);

// What the system's own process record says now: start whole seconds and whether the process
// is a zombie (exited, not yet reaped). None when the record cannot be read.
struct ProcessRecord {
  std::uint64_t start_seconds = 0;
  bool zombie = false;
};
std::optional<ProcessRecord> read_process_record(std::uint32_t pid);

}  // namespace launcher::platform
