/*
 * Waits on the launching thread until the client either writes the expected acknowledgement or
 * runs stably past the stable-run window, and then confirms the launch. If the client ends first
 * or the deadline passes, the launch ends with an error instead. `wait_readiness` polls at
 * `timings.poll` and hands each outcome to `confirm`, `early_end_error` or `timeout_path`. Any
 * confirmation failure goes through `fail_wait`, which terminates the client's group, abandons the
 * install attempt and waits up to `teardown_wait` for the reaper's recorded outcome. State is
 * shared with other threads through the live `children` and `outcomes` tables and the `ready` and
 * `readiness_timed_out` atomics held by pointer.
 */
#include "launch/readiness.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <thread>

#include "install/store.hpp"
#include "launch/ack.hpp"
#include "monitor/pump.hpp"
#include "supervise/instance_status.hpp"
#include "supervise/reaper.hpp"
#include "supervise/slot_authority.hpp"
#include "supervise/supervision.hpp"
#include "supervise/termination.hpp"

namespace launcher::launch {

namespace {

using Clock = std::chrono::steady_clock;

// "Some(1)" for an exit code, "None" after a signal.
std::string exit_code_text(const std::optional<std::int32_t>& code) {
  // For example, exit code 1 gives "Some(1)" and an empty optional gives "None".
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Reads under the outcomes table's lock and returns a copy of the entry, so no lock is held while
// the caller uses it.
std::optional<supervise::TerminalOutcome> outcome_of(const supervise::LiveState& live,
                                                     const std::string& instance_id) {
  return live.outcomes.with([&](const auto& outcomes) -> std::optional<supervise::TerminalOutcome> {
    const auto found = outcomes.find(instance_id);
    if (found == outcomes.end()) return std::nullopt;
    return found->second;
  });
}

// A Crashed end appends a single-line excerpt of the client's output tail, cut to
// `crash_excerpt_bytes`; Timeout, and any kind the switch does not return for, fall through to the
// final message.
CoreError early_end_error(const supervise::TerminalOutcome& outcome) {
  using supervise::TerminalKind;
  switch (outcome.kind) {
    case TerminalKind::Stopped:
      return CoreError::io("client stopped before reporting readiness");
    case TerminalKind::Crashed:
      return CoreError::io(fmt::format(
          "client exited before readiness (code {}){}", exit_code_text(outcome.exit_code),
          monitor::truncate_one_line(outcome.tail, crash_excerpt_bytes)));
    case TerminalKind::Failed:
      return CoreError::io(
          fmt::format("client exited before readiness (code {}) without reporting readiness",
                      exit_code_text(outcome.exit_code)));
    case TerminalKind::Timeout:
      break;
  }
  return CoreError::io("readiness wait already timed out");
}

// Terminates the client's group; the teardown note for the message (empty when it was signalled).
std::string terminate_client(supervise::Supervision& supervision, const ReadinessWait& wait,
                             std::string_view warning) {
  // Escalation is enabled; the result is inspected only for a string alternative, which signals a
  // refusal.
  auto backend = supervision.termination_backend();
  const auto result =
      supervise::terminate_bound_group(*backend, wait.pid, wait.identity, /*escalate=*/true);
  // Any other alternative counts as signalled and yields an empty note.
  const auto* refusal = std::get_if<std::string>(&result);
  if (!refusal) return {};
  // `warning` is a runtime format string with one placeholder, which is why it is wrapped in
  // `fmt::runtime`.
  spdlog::warn(fmt::runtime(warning), *refusal);
  return fmt::format(" teardown refused: {}", *refusal);
}

// Example: error "x" with note " teardown refused: y" gives "x; teardown refused: y child teardown
// unconfirmed"; with an empty note it gives "x; child teardown unconfirmed".
CoreError unconfirmed(const ReadinessWait& wait, std::string_view error_text,
                      std::string_view note) {
  return CoreError::unresolved_termination(
      wait.instance_id, fmt::format("{};{} child teardown unconfirmed", error_text, note));
}

// Handles the case where the install store could not be obtained: the client is terminated, but no
// attempt is abandoned and no stop is marked.
CoreError storeless_teardown(supervise::Supervision& supervision, const ReadinessWait& wait,
                             CoreError error) {
  const auto note = terminate_client(supervision, wait, "launch teardown kill refused: {}");
  // A truthy result means the reaper recorded the client's end within `teardown_wait`; in that
  // case the original error stands.
  if (supervise::wait_outcome(*supervision.live(), wait.instance_id, wait.timings.teardown_wait,
                              wait.timings.poll)) {
    return error;
  }
  return unconfirmed(wait, error.message(), note);
}

CoreError timeout_path(supervise::Supervision& supervision, const install::InstallStore& store,
                       const ReadinessWait& wait) {
  // The flag is raised before the kill, so it is already true by the time the resulting end is
  // recorded.
  wait.readiness_timed_out->store(true);
  const auto note = terminate_client(supervision, wait, "readiness-timeout kill refused: {}");
  (void)store.abandon_attempt(wait.params.game, wait.params.channel, wait.instance_id);
  // The duration is truncated to whole seconds, so a 90500 ms deadline reports "90s".
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(supervision.timings().readiness_deadline)
          .count();
  const auto outcome = supervise::wait_outcome(*supervision.live(), wait.instance_id,
                                               wait.timings.teardown_wait, wait.timings.poll);
  // If the end is never seen, the result is `UnresolvedTermination` carrying the teardown note;
  // otherwise it is `Io` with up to `timeout_excerpt_bytes` of the output tail.
  if (!outcome) {
    return CoreError::unresolved_termination(
        wait.instance_id,
        fmt::format("readiness timeout after {}s waiting for the nonce ack;{} child teardown "
                    "unconfirmed",
                    seconds, note));
  }
  return CoreError::io(
      fmt::format("readiness timeout after {}s waiting for the nonce ack{}", seconds,
                  monitor::truncate_one_line(outcome->tail, timeout_excerpt_bytes)));
}

// `profile` comes from the caller, which reads it from the live children entry when one exists.
api::LaunchResponse reply_of(const ReadinessWait& wait, std::string profile) {
  return api::LaunchResponse{
      wait.instance_id, wait.params.game, wait.params.channel, std::move(profile),
      wait.pid,         wait.version,     wait.started_at,     wait.params.operation_id};
}

std::expected<api::LaunchResponse, CoreError> confirm(supervise::Supervision& supervision,
                                                      const install::InstallStore& store,
                                                      const ReadinessWait& wait,
                                                      std::string profile) {
  // Ready from here on: a client that ends while its readiness is being confirmed has ended after
  // it became ready, and its reaper must not take the end for a failed start.
  wait.ready->store(true);
  const auto& game = wait.params.game;
  const auto& channel = wait.params.channel;
  // The outer error means the store failed; an empty inner value means no pending attempt holds
  // this nonce.
  auto owner = store.pending_nonce_owner(game, channel, wait.nonce);
  if (!owner) {
    return std::unexpected(fail_wait(
        supervision, store, wait,
        CoreError::io(fmt::format("readiness confirm failed: {}", owner.error().message()))));
  }
  // Both cases are refused: no owner at all, and an owner that is a different instance.
  if (!*owner || **owner != wait.instance_id) {
    return std::unexpected(
        fail_wait(supervision, store, wait,
                  CoreError::io("readiness confirm failed: attempt belongs to another instance")));
  }
  // The attempt's generation is marked good only after ownership is proven, so another instance's
  // attempt is never confirmed here.
  if (auto good = store.mark_good(game, channel, wait.nonce); !good) {
    return std::unexpected(fail_wait(
        supervision, store, wait,
        CoreError::io(fmt::format("readiness confirm failed: {}", good.error().message()))));
  }
  // The owner state is required for the status write that follows.
  if (!supervision.owner_state()) {
    return std::unexpected(
        fail_wait(supervision, store, wait, CoreError::io("owner state not configured")));
  }
  // Only forward: a client that ended right after its acknowledgement keeps the final status its
  // reaper wrote, in memory and on disk.
  supervise::advance_instance_status(*supervision.live(), supervision.owner_state(),
                                     supervision.data_dir(), wait.instance_id,
                                     owner::running_status);
  return reply_of(wait, std::move(profile));
}

}  // namespace

std::expected<api::LaunchResponse, CoreError> wait_readiness(supervise::Supervision& supervision,
                                                             const ReadinessWait& wait) {
  const auto& live = *supervision.live();
  // Prefers the profile recorded on the live child entry and falls back to the request's profile
  // when the instance is not in the table.
  std::string profile = live.children.with([&](const auto& children) -> std::string {
    const auto found = children.find(wait.instance_id);
    return found == children.end() ? wait.params.profile : found->second.profile;
  });
  auto store = supervision.install_store();
  // Without a store there is no attempt to confirm or abandon, so the client is torn down and the
  // store's error is returned.
  if (!store) return std::unexpected(storeless_teardown(supervision, wait, store.error()));

  const auto start = Clock::now();
  const auto deadline = start + supervision.timings().readiness_deadline;
  // If there is no window, the stable-run path never triggers and only an acknowledgement can
  // confirm.
  const auto window = supervision.stable_run_window();
  const auto inspect = supervision.identity_inspector();
  std::optional<Clock::time_point> grace;
  const AckPayload expected{wait.params.game, wait.params.channel, wait.version, wait.nonce};
  for (;;) {
    // The acknowledgement is checked before the outcome, so an ack present in the same poll as a
    // recorded end still confirms.
    if (acknowledged(wait.ack_dir, expected)) {
      return confirm(supervision, *store, wait, std::move(profile));
    }
    const auto now = Clock::now();
    bool stable = false;
    // A run counts as stable only if the window has passed, the pid still has the identity
    // recorded at start and the reaper has recorded no end.
    if (window && now - start >= *window) {
      const auto identity = inspect(wait.pid);
      stable = identity && *identity == wait.identity && !outcome_of(live, wait.instance_id);
    }
    // Example: with a 50 ms poll and a 750 ms grace, the first stable poll starts the grace
    // period. Confirmation comes on the first stable poll at least 750 ms later. Any unstable poll
    // in between resets the grace period.
    if (!stable) {
      grace.reset();
    } else if (!grace) {
      grace = now;
    } else if (now - *grace >= wait.timings.stable_grace) {
      return confirm(supervision, *store, wait, std::move(profile));
    }
    // The client already ended, so there is nothing to terminate; only the attempt is dropped.
    if (auto outcome = outcome_of(live, wait.instance_id)) {
      (void)store->abandon_attempt(wait.params.game, wait.params.channel, wait.instance_id);
      return std::unexpected(early_end_error(*outcome));
    }
    // Checked after the outcome, so a client that ends right at the deadline reports its own end
    // rather than a timeout.
    if (Clock::now() >= deadline) return std::unexpected(timeout_path(supervision, *store, wait));
    std::this_thread::sleep_for(wait.timings.poll);
  }
}

CoreError fail_wait(supervise::Supervision& supervision, const install::InstallStore& store,
                    const ReadinessWait& wait, CoreError error) {
  // The `stop_requested` pointer may be null. When present, it is set before the group is
  // terminated.
  supervision.live()->children.with([&](auto& children) {
    const auto found = children.find(wait.instance_id);
    if (found != children.end() && found->second.stop_requested) {
      found->second.stop_requested->store(true);
    }
  });
  // The attempt is abandoned after the kill, whether or not the kill was refused.
  const auto note = terminate_client(supervision, wait, "fail_wait kill refused: {}");
  (void)store.abandon_attempt(wait.params.game, wait.params.channel, wait.instance_id);
  if (supervise::wait_outcome(*supervision.live(), wait.instance_id, wait.timings.teardown_wait,
                              wait.timings.poll)) {
    return error;
  }
  return unconfirmed(wait, error.message(), note);
}

}  // namespace launcher::launch
