#include "supervise/reaper.hpp"

namespace launcher::supervise {

int mac_poll_reap(MacChildSlot&, std::chrono::milliseconds) {
  return 0;
}

TerminalKind classify_exit(int, bool, bool, bool) {
  return TerminalKind::Stopped;
}

std::optional<std::int32_t> exit_code_of(int) {
  return std::nullopt;
}

void reap_child(int, ReapCtx) {}

bool start_reaper(ReapCtx, std::shared_ptr<MacChildSlot>) {
  return false;
}

std::optional<TerminalOutcome> wait_outcome(const LiveState&, const std::string&,
                                            std::chrono::nanoseconds, std::chrono::milliseconds) {
  return std::nullopt;
}

void persist_record_status(const std::filesystem::path&, const owner::InstanceRecord&) {}

bool identity_matches(std::uint32_t, const platform::ProcessIdentity&) {
  return false;
}

bool pid_gone(std::uint32_t) {
  return true;
}

}  // namespace launcher::supervise
