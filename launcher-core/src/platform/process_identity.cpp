/*
 * Builds on the platform query: formats the btime boot identity text, fills an empty boot
 * identity, and compares a fresh identity with a recorded one.
 */
#include "platform/process_identity.hpp"

#include <fmt/format.h>

namespace launcher::platform {

std::string btime_boot_identity(std::uint64_t seconds, std::uint64_t micros) {
  // Seconds 12 and micros 345 give btime-12.000345.
  return fmt::format("btime-{}.{:06}", seconds, micros);
}

std::optional<ProcessIdentity> current_process_identity(std::uint32_t pid) {
  auto identity = get_process_identity(pid);
  if (identity && identity->boot_identity.empty()) {
    identity->boot_identity = absolute_start_boot_identity;
  }
  return identity;
}

bool still_same_process(std::uint32_t pid, const ProcessIdentity& recorded) {
  const auto now = current_process_identity(pid);
  return now && *now == recorded;
}

}  // namespace launcher::platform
