/*
 * Implements the recovery-time watches and shutdown requests over a journal, the generation
 * pointer and the commit gate. Every wait reads time only from `SelfUpdateClock` and sets its
 * deadline on the monotonic clock, then polls with a sleep between observations. Termination runs
 * in a fixed order: claim the gate, re-read the journal, compare the observed proof nonce, and
 * only then act on the process. The restart child's check reads the pointer and requires it to
 * agree with both the journal and its own build.
 */
#include "selfupdate/supervision_windows.hpp"

#include <limits>

#include "crypto/constant_time.hpp"
#include "selfupdate/commit_gate.hpp"
#include "selfupdate/handoff_hooks.hpp"
#include "selfupdate/pointer.hpp"
#include "selfupdate/process_ops.hpp"

namespace launcher::selfupdate {
namespace {

// Saturates instead of truncating, so 5'000'000'000 becomes 4'294'967'295 rather than wrapping to
// an unrelated pid.
std::uint32_t window_pid(std::uint64_t pid) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(pid > max ? max : pid);
}

// Progress is a change of the operation, the state, the bound child or the nonce.
bool window_progressed(const SelfUpdateJournal& snapshot, const SelfUpdateJournal& now) {
  // `updated_at` is not compared, so a journal rewritten with only a newer timestamp does not
  // count as progress.
  return now.operation_id != snapshot.operation_id || now.state != snapshot.state ||
         now.child_pid != snapshot.child_pid || now.nonce != snapshot.nonce;
}

}  // namespace

std::expected<bool, CoreError> supervise_regressed_window(const SelfUpdateLayout& layout,
                                                          ProcessOps& ops, SelfUpdateClock& clock,
                                                          Duration poll_interval,
                                                          const SelfUpdateJournal& journal,
                                                          std::uint64_t window_seconds) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t now = clock.wall_unix();
  // Saturating add: an `updated_at` within `window_seconds` of the largest value gives `end` equal
  // to that value.
  const std::uint64_t end =
      journal.updated_at > max - window_seconds ? max : journal.updated_at + window_seconds;
  const std::uint64_t until_end = end > now ? end - now : 0;
  // With `updated_at` 1000 and a 60-second window, a wall clock reading 990 gives `until_end` 70
  // and `remaining` 60; a reading of 1030 gives 30; a reading past 1060 gives 0, yet the loop
  // still reads the journal once.
  const std::uint64_t remaining = std::min(window_seconds, until_end);
  const Duration deadline = clock.monotonic() + std::chrono::seconds(remaining);
  while (true) {
    auto read = read_journal(layout, clock.wall_unix());
    if (!read) return std::unexpected(read.error());
    if (*read && window_progressed(journal, **read)) return true;
    if (journal.child_pid) {
      const auto pid = window_pid(*journal.child_pid);
      // The child counts as gone only when `query` finds nothing and `poll_exit` also reports its
      // exit.
      if (!ops.query(pid) && ops.poll_exit(pid)) return false;
    }
    if (clock.monotonic() >= deadline) return false;
    clock.sleep(poll_interval);
  }
}

std::expected<bool, CoreError> recovery_terminate_bound(
    const SelfUpdateLayout& layout, ProcessOps& ops, SelfUpdateClock& clock,
    const HandoffTimings& timings, HandoffHooks& hooks, const SelfUpdateJournal& journal,
    std::uint64_t child_pid, const ChildProcessIdentity& identity, std::string_view nonce,
    std::string_view gate_kind) {
  const auto gate = CommitGate::for_target(gate_winner_terminate, journal.operation_id, child_pid,
                                           identity, nonce);
  auto claimed = claim_attempt_scoped_gate(layout, journal.operation_id, gate_kind, gate, clock);
  if (!claimed) return std::unexpected(claimed.error());
  // Another claimant won the gate, so this caller does nothing.
  if (!*claimed) return false;
  auto reread = read_journal(layout, clock.wall_unix());
  if (!reread) return std::unexpected(reread.error());
  // Re-read after claiming: an activation that completed in the meantime must not have its process
  // ended.
  if (*reread && (*reread)->state == journal_state_word(JournalState::activation_complete)) {
    return false;
  }
  const auto observed = hooks.observed_proof_nonce(journal.operation_id);
  if (!observed || !crypto::equal_constant_time(*observed, nonce)) return false;
  const auto pid = window_pid(child_pid);
  if (ops.signal_platform() == cooperative_platform) {
    return cooperative_wait_for_exit(ops, clock, timings, layout, pid, identity, nonce);
  }
  // The observed nonce is passed alongside the expected one; `AlreadyGone` counts as ended just
  // like `Signaled`.
  const auto outcome = ops.signal_bound(pid, identity, nonce, *observed, true);
  return outcome == SignalOutcome::Signaled || outcome == SignalOutcome::AlreadyGone;
}

bool cooperative_wait_for_exit(ProcessOps& ops, SelfUpdateClock& clock,
                               const HandoffTimings& timings, const SelfUpdateLayout& layout,
                               std::uint32_t pid, const ChildProcessIdentity& identity,
                               std::string_view nonce) {
  (void)ops.request_cooperative_shutdown_bound(layout, pid, identity, nonce);
  const Duration deadline = clock.monotonic() + timings.cooperative_wait;
  while (true) {
    // Exit is checked before the deadline, so an exit observed at the deadline still returns true.
    if (ops.poll_exit(pid)) return true;
    if (clock.monotonic() >= deadline) return false;
    clock.sleep(timings.poll_interval);
  }
}

std::optional<std::string> cooperative_bound_wait(const SelfUpdateLayout& layout, ProcessOps& ops,
                                                  SelfUpdateClock& clock,
                                                  const HandoffTimings& timings, std::uint32_t pid,
                                                  const ChildProcessIdentity& identity,
                                                  std::string_view nonce) {
  // A truthy answer from the request is taken as refusal, so no wait happens.
  if (ops.request_cooperative_shutdown_bound(layout, pid, identity, nonce)) {
    return std::string(cooperation_impossible_reason);
  }
  const Duration deadline = clock.monotonic() + timings.cooperative_wait;
  while (true) {
    // Here the holder is gone as soon as `query` finds nothing; `poll_exit` is not consulted.
    if (!ops.query(pid)) return std::nullopt;
    if (clock.monotonic() >= deadline) return std::string(cooperative_wait_expired_reason);
    clock.sleep(timings.poll_interval);
  }
}

std::expected<void, CoreError> child_restart_validate(const SelfUpdateLayout& layout,
                                                      const SelfUpdateJournal& journal,
                                                      std::string_view expected_build) {
  auto pointer = read_pointer(layout);
  if (!pointer) return std::unexpected(pointer.error());
  if (!*pointer) {
    return std::unexpected(invalid_arg("restart child finds no generation pointer; exiting"));
  }
  if (!child_may_advance_to_ownership((*pointer)->active.build_identity,
                                      journal.target_build_identity, expected_build)) {
    return std::unexpected(
        invalid_arg("active pointer does not name this verified generation; restart child exits"));
  }
  return {};
}

bool child_may_advance_to_ownership(std::string_view active, std::string_view target,
                                    std::string_view expected) {
  // An empty `active` is refused even when `target` and `expected` are also empty.
  return !active.empty() && active == target && active == expected;
}

}  // namespace launcher::selfupdate
