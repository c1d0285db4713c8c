// Launch attempts, launch leases and crash quarantine: the bookkeeping that brackets each game
// start in the target's activation record.
//
// A launch begins an attempt with a fresh nonce just before the client starts; the client's
// readiness acknowledgement with that nonce confirms it, and the confirmed generation becomes
// `known_good`; a failed, stopped or ended instance abandons it. Crashes of the active generation
// are stamped per manifest digest in a sliding window: three stamps of one generation within
// `crash_window_secs` quarantine the digest for `quarantine_secs`, disqualify the generation and
// fall back to `previous_good` when it still validates. Times are Unix seconds from the caller.
//
// The operations are members of `InstallStore` (store.hpp). Each one that changes the record
// reads it with recovery and writes it with one `store_activation`, so a failure leaves the record
// as it was. Locks: the per-target lock around each read-modify-write; the `_locked` variants
// require the caller to hold it; `acquire_launch_lease` runs under the caller's owner-state lock,
// then takes the target's lock (owner state first, then the target).
#pragma once

#include <cstdint>

namespace launcher::install {

inline constexpr std::uint64_t crash_window_secs = 300;
// A loop is more than this many stamps of one generation inside the window.
inline constexpr std::uint64_t crash_loop_after = 2;
inline constexpr std::uint64_t quarantine_secs = 300;

// The answer of `record_crash`.
struct CrashVerdict {
  enum class Kind : std::uint8_t {
    Counted,      // stamped; `value` is this generation's stamps now inside the window (1 or 2)
    Quarantined,  // a crash loop; `value` is the Unix time the quarantine ends
    NotActive,    // not the active generation; nothing was recorded
  };
  Kind kind = Kind::NotActive;
  std::uint64_t value = 0;

  static CrashVerdict counted(std::uint64_t count) { return {Kind::Counted, count}; }
  static CrashVerdict quarantined(std::uint64_t until) { return {Kind::Quarantined, until}; }
  static CrashVerdict not_active() { return {Kind::NotActive, 0}; }
  friend bool operator==(const CrashVerdict&, const CrashVerdict&) = default;
};

}  // namespace launcher::install
