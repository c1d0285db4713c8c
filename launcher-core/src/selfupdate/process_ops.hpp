// How every self-update step reaches other processes: identity queries, spawning a probe child,
// observing exits, a signal only to a retained child proven by identity and nonce, and the
// cooperative shutdown request to a bound owner. `RealProcessOps` is the system's; tests may
// substitute their own.
//
// An ops object is used by one thread at a time (it has no lock). Only `spawn_probe` fails with
// an error; every other operation answers through its result.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "platform/process_identity.hpp"
#include "selfupdate/child_process_identity.hpp"
#include "selfupdate/clock.hpp"
#include "selfupdate/handoff_timings.hpp"
#include "selfupdate/layout.hpp"

namespace launcher::selfupdate {

// The platform kind on which a running bound process not spawned here is only ever asked to shut
// down cooperatively. Every real ops object reports it.
inline constexpr std::uint8_t cooperative_platform = 1;

// Stable names in diagnostics: "Signaled", "AlreadyGone", "RefusedNonceMismatch",
// "RefusedCooperative".
enum class SignalOutcome : std::uint8_t {
  Signaled,
  AlreadyGone,
  RefusedNonceMismatch,
  RefusedCooperative,
};
std::string_view signal_outcome_name(SignalOutcome outcome);

// A process seen to have ended: through a signal, or normally with its 8-bit exit code.
struct ProcessEnd {
  bool by_signal = false;
  std::uint8_t exit_code = 0;
  friend bool operator==(const ProcessEnd&, const ProcessEnd&) = default;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Whether a live identity is the recorded one: the 128-bit start time equals the recorded 64-bit
// one and the boot identities are equal byte for byte. None never matches.
bool identity_matches(const std::optional<platform::ProcessIdentity>& live,
                      const ChildProcessIdentity& recorded);

// The live identity of `pid` (none when it runs no inspectable process), without an ops object.
std::optional<platform::ProcessIdentity> query_process_identity(std::uint32_t pid);

class ProcessOps {
 public:
  virtual ~ProcessOps() = default;

  virtual std::uint8_t signal_platform() const = 0;
  virtual std::optional<platform::ProcessIdentity> query(std::uint32_t pid) const = 0;
  // Starts `executable` without arguments, standard streams on the null device, with the
  // caller's environment less `OSTREL_UPGRADE_RESTART` and `APPIMAGE`, then `env` in order (a
  // later pair wins). `Io` "self-update probe spawn failed at {}: {}".
  virtual std::expected<std::uint32_t, CoreError> spawn_probe(
      const std::filesystem::path& executable, const EnvPairs& env) = 0;
  // Without waiting: the end of a retained child that ended (it is forgotten), an end through a
  // signal for a pid whose identity cannot be read, else none.
  virtual std::optional<ProcessEnd> poll_exit(std::uint32_t pid) = 0;
  // Waits up to `timeout` for a retained child's end; none at once for a pid that is neither
  // retained nor inspectable.
  virtual std::optional<ProcessEnd> wait_exit(std::uint32_t pid, Duration timeout) = 0;
  // Kills only a retained child whose identity is `recorded` and whose observed nonce equals
  // `bound_nonce` (constant time); `revoking` never kills.
  virtual SignalOutcome signal_bound(std::uint32_t pid, const ChildProcessIdentity& recorded,
                                     std::string_view bound_nonce,
                                     std::optional<std::string_view> observed_nonce,
                                     bool revoking) = 0;
  // The unbound form; nothing for the real operations, and no step calls it.
  virtual void request_cooperative_shutdown() = 0;
  // Asks the owner published in the data root, when it is `pid` with identity `recorded`, to shut
  // down. True when the request failed or was not accepted; false when the owner accepted.
  virtual bool request_cooperative_shutdown_bound(const SelfUpdateLayout& layout, std::uint32_t pid,
                                                  const ChildProcessIdentity& recorded,
                                                  std::string_view nonce) = 0;
  // Kills and reaps a retained child (failures ignored) and forgets it; false when not retained.
  virtual bool kill_retained(std::uint32_t pid) = 0;
};

class RealProcessOps final : public ProcessOps {
 public:
  // The timings' `cooperative_request_timeout` bounds each network step of the cooperative
  // request.
  explicit RealProcessOps(const HandoffTimings& timings = {})
      : request_timeout_(timings.cooperative_request_timeout) {}
  // Children still running are left running.
  ~RealProcessOps() override = default;
  RealProcessOps(const RealProcessOps&) = delete;
  RealProcessOps& operator=(const RealProcessOps&) = delete;

  std::uint8_t signal_platform() const override { return cooperative_platform; }
  std::optional<platform::ProcessIdentity> query(std::uint32_t pid) const override;
  std::expected<std::uint32_t, CoreError> spawn_probe(const std::filesystem::path& executable,
                                                      const EnvPairs& env) override;
  std::optional<ProcessEnd> poll_exit(std::uint32_t pid) override;
  std::optional<ProcessEnd> wait_exit(std::uint32_t pid, Duration timeout) override;
  SignalOutcome signal_bound(std::uint32_t pid, const ChildProcessIdentity& recorded,
                             std::string_view bound_nonce,
                             std::optional<std::string_view> observed_nonce,
                             bool revoking) override;
  void request_cooperative_shutdown() override {}
  bool request_cooperative_shutdown_bound(const SelfUpdateLayout& layout, std::uint32_t pid,
                                          const ChildProcessIdentity& recorded,
                                          std::string_view nonce) override;
  bool kill_retained(std::uint32_t pid) override;

  bool retains(std::uint32_t pid) const { return retained_.contains(pid); }

 private:
  std::optional<ProcessEnd> reap_retained(std::uint32_t pid);

  Duration request_timeout_;
  std::map<std::uint32_t, pid_t> retained_;
};

}  // namespace launcher::selfupdate
