// Journals and identities for the self-update handoff tests: a journal of one operation in any
// state, bound (or not) to a real process by its live identity and a fixed nonce.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/process_identity.hpp"
#include "selfupdate/journal.hpp"

namespace launcher::testing {

inline const std::string handoff_nonce = std::string(64, 'd');
inline const std::string handoff_operation = "op-selfup-1-0123456789abcdef0123456789abcdef";

// The live identity of `pid` as a recorded identity; empty when it cannot be read.
inline selfupdate::ChildProcessIdentity recorded_identity(std::uint32_t pid) {
  const auto live = platform::current_process_identity(pid);
  if (!live) return {};
  return {platform::saturate_u64(live->process_start_time_nanos), live->boot_identity};
}

inline std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

inline selfupdate::SelfUpdateJournal handoff_journal(std::string_view state,
                                                     std::uint32_t child_pid = 0,
                                                     std::string nonce = handoff_nonce) {
  selfupdate::SelfUpdateJournal j;
  j.operation_id = handoff_operation;
  j.state = state;
  j.source_version = "0.1.28";
  j.target_version = "0.1.29";
  j.artifact_digest = std::string(64, 'a');
  j.source_build_identity = std::string(64, 'b');
  j.target_build_identity = std::string(64, 'c');
  j.source_generation_path = "/i/launcher-generations/" + std::string(64, 'b');
  j.target_generation_path = "/i/launcher-generations/" + std::string(64, 'c');
  j.active_pointer_path = "/d/current-generation.json";
  j.parent_pid = 42;
  j.updated_at = 1'700'000'000;
  if (child_pid != 0) {
    j.child_pid = child_pid;
    j.child_process_identity = recorded_identity(child_pid);
    j.nonce = std::move(nonce);
  }
  return j;
}

}  // namespace launcher::testing
