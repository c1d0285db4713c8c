#include "selfupdate/supervision_windows.hpp"

namespace launcher::selfupdate {

std::expected<bool, CoreError> supervise_regressed_window(const SelfUpdateLayout&, ProcessOps&,
                                                          SelfUpdateClock&, Duration,
                                                          const SelfUpdateJournal&, std::uint64_t) {
  return false;
}
std::expected<bool, CoreError> recovery_terminate_bound(const SelfUpdateLayout&, ProcessOps&,
                                                        SelfUpdateClock&, const HandoffTimings&,
                                                        HandoffHooks&, const SelfUpdateJournal&,
                                                        std::uint64_t, const ChildProcessIdentity&,
                                                        std::string_view, std::string_view) {
  return false;
}
bool cooperative_wait_for_exit(ProcessOps&, SelfUpdateClock&, const HandoffTimings&,
                               const SelfUpdateLayout&, std::uint32_t, const ChildProcessIdentity&,
                               std::string_view) {
  return false;
}
std::optional<std::string> cooperative_bound_wait(const SelfUpdateLayout&, ProcessOps&,
                                                  SelfUpdateClock&, const HandoffTimings&,
                                                  std::uint32_t, const ChildProcessIdentity&,
                                                  std::string_view) {
  return std::string(cooperation_impossible_reason);
}
std::expected<void, CoreError> child_restart_validate(const SelfUpdateLayout&,
                                                      const SelfUpdateJournal&, std::string_view) {
  return std::unexpected(invalid_arg("restart child finds no generation pointer; exiting"));
}
bool child_may_advance_to_ownership(std::string_view active, std::string_view target,
                                    std::string_view expected) {
  return !active.empty() && active == target && active == expected;
}

}  // namespace launcher::selfupdate
