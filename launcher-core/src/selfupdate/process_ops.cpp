#include "selfupdate/process_ops.hpp"

namespace launcher::selfupdate {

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
  return live && live->process_start_time_nanos == recorded.process_start_time_nanos &&
         live->boot_identity == recorded.boot_identity;
}

std::optional<platform::ProcessIdentity> query_process_identity(std::uint32_t pid) {
  return platform::current_process_identity(pid);
}

std::optional<platform::ProcessIdentity> RealProcessOps::query(std::uint32_t pid) const {
  return query_process_identity(pid);
}

std::expected<std::uint32_t, CoreError> RealProcessOps::spawn_probe(const std::filesystem::path&,
                                                                    const EnvPairs&) {
  return std::unexpected(CoreError::not_implemented("apply_self_update", "22", "spawn_probe"));
}
std::optional<ProcessEnd> RealProcessOps::reap_retained(std::uint32_t) {
  return std::nullopt;
}
std::optional<ProcessEnd> RealProcessOps::poll_exit(std::uint32_t) {
  return std::nullopt;
}
std::optional<ProcessEnd> RealProcessOps::wait_exit(std::uint32_t, Duration) {
  return std::nullopt;
}
SignalOutcome RealProcessOps::signal_bound(std::uint32_t, const ChildProcessIdentity&,
                                           std::string_view, std::optional<std::string_view>,
                                           bool) {
  return SignalOutcome::AlreadyGone;
}
bool RealProcessOps::request_cooperative_shutdown_bound(const SelfUpdateLayout&, std::uint32_t,
                                                        const ChildProcessIdentity&,
                                                        std::string_view) {
  return true;
}
bool RealProcessOps::kill_retained(std::uint32_t) {
  return false;
}

}  // namespace launcher::selfupdate
