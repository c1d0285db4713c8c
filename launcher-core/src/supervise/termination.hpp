// Identity-bound termination: a game client is signalled only while its process id still names
// the process the daemon started or adopted, never a process that later received the same id.
//
// A `TerminationAuthority` binds a process id to something that proves the identity (on Linux a
// pidfd, for an owned client its kept process handle) and signals only through that binding.
// `terminate_bound_group` is the one road by which the readiness wait and the stop operation
// signal a client.
//
// Threads: `terminate_bound_group` runs on the caller's thread and holds no lock of its own; an
// authority is shared and thread-safe, and its operations take their own locks one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/process_identity.hpp"

namespace launcher::supervise {

// A process bound to an authority. `owned`: bound through a daemon-owned process handle. `handle`
// is whatever the authority keeps alive while the target is in use (a pidfd); shared so that
// targets copy cheaply.
struct BoundTarget {
  std::uint32_t pid = 0;
  bool owned = false;
  std::shared_ptr<const void> handle;
};

// The answer of `bind`: a target, none (no such process), or a refusal text.
struct NoSuchProcess {};
using BindResult = std::variant<BoundTarget, NoSuchProcess, std::string>;

class TerminationAuthority {
 public:
  virtual ~TerminationAuthority() = default;

  virtual BindResult bind(std::uint32_t pid) = 0;
  // Whether the target is the process with `expected` identity.
  virtual bool verify_leader(const BoundTarget& target,
                             const platform::ProcessIdentity& expected) = 0;
  // Whether a group member may be signalled for the leader `leader_pid`.
  virtual bool verify_member(const BoundTarget& member, std::uint32_t leader_pid) = 0;
  // SIGKILL when `escalate`, else SIGTERM; the flag returned is advisory and acted on by no one.
  virtual bool signal(const BoundTarget& target, bool escalate) = 0;
  virtual std::vector<std::uint32_t> group_members(std::uint32_t leader_pid) = 0;
  // A start mark that changes when the id is reused.
  virtual std::optional<std::uint64_t> process_ticks(std::uint32_t /*pid*/) { return std::nullopt; }
  virtual bool leader_alive(const BoundTarget& /*target*/) { return false; }
  // True: signal the leader only; false: also run the member passes.
  virtual bool member_strategy() = 0;
};

using SharedAuthority = std::shared_ptr<TerminationAuthority>;

struct TerminationTimings {
  std::chrono::milliseconds member_pass_pause{20};
  int member_passes = 30;
};

// "Done" (the signals were handed to the system, not that the process ended) or a refusal text:
// "refusing to signal PID 0/1", "no termination authority: {}", "process identity changed for PID
// {} (reuse suspected); refusing to signal". A refusal sends no signal.
struct TerminationDone {};
using TerminationResult = std::variant<TerminationDone, std::string>;

TerminationResult terminate_bound_group(TerminationAuthority& authority, std::uint32_t pid,
                                        const platform::ProcessIdentity& expected, bool escalate,
                                        const TerminationTimings& timings = {});

}  // namespace launcher::supervise
