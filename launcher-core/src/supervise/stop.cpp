/*
 * Stops an instance along one of two paths. An owned child, found in the live `children` map, is
 * flagged and signalled through `terminate_bound_group`. Its end is judged by the outcome that end
 * publishes: the stop waits the stop grace, escalates to SIGKILL and waits grace plus extra. An
 * adopted instance, found only in the owner state, is signalled against its recorded identity and
 * judged by polling its pid with `wait_target_gone`; a stop that sees it end retires its record.
 * Refusals on either path go to `stop_owned_refused` or `stop_adopted_refused`.
 */
#include "supervise/stop.hpp"

#include <fmt/format.h>

#include <thread>
#include <variant>

#include "supervise/reaper.hpp"
#include "supervise/slot_authority.hpp"

namespace launcher::supervise {
namespace {

using Clock = std::chrono::steady_clock;

// What the owned stop works on, copied out of the `children` entry.
struct ChildTarget {
  // Copied so the `children` lock is released before any signal or wait.
  platform::ProcessIdentity identity;
  SharedFlag stop_requested;
  std::uint32_t pid = 0;
};

// Without `exit_code` the reply says the process ended without an observed outcome.
api::StopInstanceResponse stopped_reply(const std::string& id,
                                        std::optional<std::int32_t> exit_code = std::nullopt) {
  return api::StopInstanceResponse{id, true, exit_code};
}

// Null for `TerminationDone`, else a pointer to the refusal text inside `result`.
const std::string* stop_refusal_of(const TerminationResult& result) {
  return std::get_if<std::string>(&result);
}

CoreError stop_not_terminated(const std::string& id) {
  return CoreError::io(fmt::format("instance '{}' did not terminate after escalation", id));
}

}  // namespace

// An inspector answer of none neither ends nor fails the wait; it keeps polling until the
// deadline. With `within` 200 ms and `poll` 50 ms the identity is read about five times before
// false.
bool wait_target_gone(std::uint32_t pid, const platform::ProcessIdentity& expected,
                      std::chrono::nanoseconds within, const IdentityInspector& inspector,
                      std::chrono::milliseconds poll) {
  const auto deadline = Clock::now() + within;
  auto current = inspector(pid);
  if (pid < 2) return true;
  for (;;) {
    if (pid_gone(pid)) return true;
    if (current && *current != expected) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
    current = inspector(pid);
  }
}

bool adopted_stop_should_retire(bool gone, const std::optional<platform::ProcessIdentity>& current,
                                const platform::ProcessIdentity& expected) {
  if (gone) return true;
  if (!current) return false;
  return *current != expected;
}

std::expected<api::StopInstanceResponse, CoreError> Supervision::stop(
    const api::StopInstanceRequest& request) {
  const std::string& id = request.instance_id;
  const auto& poll = timings_.stop.poll;
  // A zero wait only picks up an outcome already published; such an instance gets no signal at
  // all.
  if (auto recorded = wait_outcome(*live_, id, std::chrono::nanoseconds::zero())) {
    return stopped_reply(id, recorded->exit_code);
  }

  auto owned = live_->children.with([&](const auto& children) -> std::optional<ChildTarget> {
    auto found = children.find(id);
    if (found == children.end()) return std::nullopt;
    return ChildTarget{found->second.identity, found->second.stop_requested, found->second.pid};
  });

  if (owned) {
    auto authority = termination_backend();
    // Set before the first signal, so the reaper counts the end as a stop.
    if (owned->stop_requested) owned->stop_requested->store(true);
    // The first signal honours `force`: SIGTERM unless the request asked for SIGKILL.
    auto first = terminate_bound_group(*authority, owned->pid, owned->identity, request.force);
    if (auto* refusal = stop_refusal_of(first))
      return stop_owned_refused(request, owned->pid, *refusal);
    if (auto outcome = wait_outcome(*live_, id, timings_.stop_grace, poll)) {
      return stopped_reply(id, outcome->exit_code);
    }
    // The escalation always sends SIGKILL, whatever `force` was.
    auto escalated = terminate_bound_group(*authority, owned->pid, owned->identity, true);
    if (auto* refusal = stop_refusal_of(escalated)) {
      return stop_owned_refused(request, owned->pid, *refusal);
    }
    if (auto outcome =
            wait_outcome(*live_, id, timings_.stop_grace + timings_.stop.escalation_extra, poll)) {
      return stopped_reply(id, outcome->exit_code);
    }
    // No outcome even after escalation: an error only while the pid still carries the started
    // identity; a gone or reused pid answers stopped without exit code.
    if (!pid_gone(owned->pid) && identity_matches(owned->pid, owned->identity)) {
      return std::unexpected(stop_not_terminated(id));
    }
    return stopped_reply(id);
  }

  owner::InstanceRecord record;
  {
    // The record is copied inside this scope so the owner-state lock is dropped before signalling
    // and the long waits.
    auto locked = state_locked();
    if (!locked) return std::unexpected(locked.error());
    auto found = (*locked)->instances.find(id);
    if (found == (*locked)->instances.end()) {
      return std::unexpected(CoreError::not_found("instance", id));
    }
    record = found->second;
  }
  // A final record answers stopped at once, with no signal sent.
  if (record.status != starting_status && record.status != owner::running_status) {
    return stopped_reply(id);
  }
  // Before any signal, so the watcher counts the end as a stop.
  live_->adopted_stops.with([&](auto& stops) { stops.insert(id); });
  if (!record.process_start_time_nanos || !record.boot_identity) {
    return std::unexpected(CoreError::conflict(fmt::format(
        "instance '{}' has no native process identity; refusing to signal a possibly reused PID",
        id)));
  }
  const platform::ProcessIdentity expected{*record.process_start_time_nanos, *record.boot_identity};
  auto authority = termination_backend();
  auto first = terminate_bound_group(*authority, record.pid, expected, request.force);
  if (auto* refusal = stop_refusal_of(first)) {
    return stop_adopted_refused(request, record, expected, *refusal);
  }
  const auto inspector = identity_inspector();
  // The first wait lasts about `stop_grace`, so escalation is skipped only when it overran by
  // `escalation_cap`. With grace 5 s and cap 2 s, a wait ending at 6 s escalates; one ending at
  // 7.5 s goes straight to the last inspection.
  const auto deadline = Clock::now() + timings_.stop_grace;
  if (wait_target_gone(record.pid, expected, timings_.stop_grace, inspector, poll)) {
    retire_record(record);
    return stopped_reply(id);
  }
  if (Clock::now() < deadline + timings_.stop.escalation_cap) {
    auto escalated = terminate_bound_group(*authority, record.pid, expected, true);
    if (auto* refusal = stop_refusal_of(escalated)) {
      return stop_adopted_refused(request, record, expected, *refusal);
    }
    if (wait_target_gone(record.pid, expected, timings_.stop_grace + timings_.stop.escalation_extra,
                         inspector, poll)) {
      retire_record(record);
      return stopped_reply(id);
    }
  }
  // One last reading decides between retiring, the unresolvable conflict and the not-terminated
  // error.
  const auto current = inspector(record.pid);
  if (adopted_stop_should_retire(pid_gone(record.pid), current, expected)) {
    retire_record(record);
    return stopped_reply(id);
  }
  // The pid exists but cannot be identified, so the record and its leases are kept rather than
  // retired on a guess.
  if (!current) {
    return std::unexpected(CoreError::conflict(fmt::format(
        "instance '{}' identity unresolvable after escalation (pid {}); record and leases retained",
        id, record.pid)));
  }
  return std::unexpected(stop_not_terminated(id));
}

std::expected<api::StopInstanceResponse, CoreError> Supervision::stop_owned_refused(
    const api::StopInstanceRequest& request, std::uint32_t pid, const std::string& refusal) {
  const std::string& id = request.instance_id;
  // An outcome published meanwhile means the child ended despite the refusal.
  if (auto recorded = wait_outcome(*live_, id, std::chrono::nanoseconds::zero())) {
    return stopped_reply(id, recorded->exit_code);
  }
  if (!pid_gone(pid)) return std::unexpected(CoreError::conflict(refusal));
  // Dropping the entry makes a later stop of this id take the adopted path instead of the owned
  // one.
  live_->children.with([&](auto& children) { children.erase(id); });
  auto outcome = wait_outcome(*live_, id, timings_.stop.refused_outcome_wait, timings_.stop.poll);
  return stopped_reply(id, outcome ? outcome->exit_code : std::nullopt);
}

std::expected<api::StopInstanceResponse, CoreError> Supervision::stop_adopted_refused(
    const api::StopInstanceRequest& request, const owner::InstanceRecord& record,
    const platform::ProcessIdentity& expected, const std::string& refusal) {
  const auto current = identity_inspector()(record.pid);
  // Gone or reused pid: the refused signal no longer matters, so the record is retired.
  if (pid_gone(record.pid) || (current && *current != expected)) {
    retire_record(record);
    return stopped_reply(request.instance_id);
  }
  return std::unexpected(CoreError::conflict(refusal));
}

}  // namespace launcher::supervise
