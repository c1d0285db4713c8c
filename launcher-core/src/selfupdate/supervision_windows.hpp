// What recovery and the pre-election observer do while another process may still be completing
// a self-update: watch a window for progress, end a bound process only with the operation's gate
// and its proof nonce (and then only by asking it to shut down), ask a lock holder to step down,
// and the restart child's own checks. Time only through the `SelfUpdateClock`, processes only
// through `ProcessOps`; no signal is ever sent to a process these operations did not spawn.
//
// Every operation runs on the calling thread and blocks it, sleeping `poll_interval` between
// observations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "selfupdate/child_process_identity.hpp"
#include "selfupdate/clock.hpp"
#include "selfupdate/handoff_timings.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/layout.hpp"

namespace launcher::selfupdate {

class HandoffHooks;
class ProcessOps;

inline constexpr std::string_view cooperation_impossible_reason =
    "cooperation impossible; fail closed without signaling";
inline constexpr std::string_view cooperative_wait_expired_reason =
    "cooperative wait expired; holder persists";

// Run when the wall clock reads earlier than the journal's `updated_at`: watches for up to
// `window_seconds` on the monotonic clock. True when the journal's operation, state, child pid or
// nonce changed (an absent journal is unchanged); false when the window ran out or the bound
// child is gone; a journal read error ends it.
std::expected<bool, CoreError> supervise_regressed_window(const SelfUpdateLayout& layout,
                                                          ProcessOps& ops, SelfUpdateClock& clock,
                                                          Duration poll_interval,
                                                          const SelfUpdateJournal& journal,
                                                          std::uint64_t window_seconds);

// Claims the operation's `gate_kind` gate as "terminate"; then, while the journal is not
// "activation_complete" and the hooks observed a proof nonce equal to `nonce`, asks the bound
// process to shut down (`cooperative_wait_for_exit`). True when the process is known to have
// ended; false when nothing was done.
std::expected<bool, CoreError> recovery_terminate_bound(
    const SelfUpdateLayout& layout, ProcessOps& ops, SelfUpdateClock& clock,
    const HandoffTimings& timings, HandoffHooks& hooks, const SelfUpdateJournal& journal,
    std::uint64_t child_pid, const ChildProcessIdentity& identity, std::string_view nonce,
    std::string_view gate_kind);

// Sends the bound cooperative request (its answer not consulted), then waits up to
// `timings.cooperative_wait` for the process's exit.
bool cooperative_wait_for_exit(ProcessOps& ops, SelfUpdateClock& clock,
                               const HandoffTimings& timings, const SelfUpdateLayout& layout,
                               std::uint32_t pid, const ChildProcessIdentity& identity,
                               std::string_view nonce);

// None when the holder accepted the cooperative request and was gone within
// `timings.cooperative_wait`; else why not (`cooperation_impossible_reason`,
// `cooperative_wait_expired_reason`).
std::optional<std::string> cooperative_bound_wait(const SelfUpdateLayout& layout, ProcessOps& ops,
                                                  SelfUpdateClock& clock,
                                                  const HandoffTimings& timings, std::uint32_t pid,
                                                  const ChildProcessIdentity& identity,
                                                  std::string_view nonce);

// The restart child's refusal to run unless the pointer's active build is the journal's target
// and `expected_build`.
std::expected<void, CoreError> child_restart_validate(const SelfUpdateLayout& layout,
                                                      const SelfUpdateJournal& journal,
                                                      std::string_view expected_build);

// `active` non-empty and all three equal byte for byte.
bool child_may_advance_to_ownership(std::string_view active, std::string_view target,
                                    std::string_view expected);

}  // namespace launcher::selfupdate
