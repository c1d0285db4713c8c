/*
 * Builds the acceptance line and decides whether a cooperative shutdown request is genuine. The
 * request must match this process's pid and boot identity, and the child that the self-update
 * journal binds must be this process with the same nonce.
 */
#include "owner/cooperative_shutdown.hpp"

#include <fmt/format.h>

#include "catalog/now_unix.hpp"
#include "crypto/constant_time.hpp"
#include "platform/process_identity.hpp"

namespace launcher::owner {

std::string cooperative_acceptance(std::uint32_t pid) {
  return fmt::format(R"({{"protocol":"{}","status":"accepted","pid":{}}})",
                     cooperative_shutdown_protocol, pid);
}

bool cooperative_shutdown_accepted(const std::filesystem::path& data_root,
                                   const CooperativeShutdownRequest& request,
                                   const SelfUpdateJournalReader& journal, std::uint32_t own_pid) {
  if (request.protocol != cooperative_shutdown_protocol) return false;
  if (request.pid != own_pid) return false;
  const auto own = platform::current_process_identity(own_pid);
  if (!own) return false;
  if (request.boot_identity != own->boot_identity) return false;
  // A start time that does not fit in 64 bits cannot equal the journal's 64-bit value, so it is
  // refused.
  if (own->process_start_time_nanos >> 64 != 0) return false;
  const auto own_start = static_cast<std::uint64_t>(own->process_start_time_nanos);
  const auto read = journal.read_journal(data_root, catalog::now_unix());
  // A journal read error and the absence of a journal are both refusals.
  if (!read || !*read) return false;
  const auto& bound = (*read)->bound_triple;
  if (!bound) return false;
  if (bound->child_pid != own_pid || bound->identity.process_start_time_nanos != own_start ||
      bound->identity.boot_identity != own->boot_identity) {
    return false;
  }
  // The nonce is compared last, in constant time.
  return crypto::equal_constant_time(bound->nonce, request.nonce);
}

}  // namespace launcher::owner
