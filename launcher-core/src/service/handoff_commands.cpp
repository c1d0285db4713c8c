// The daemon's side of a self-update: `apply_self_update` (recovery, staging, the supervision
// export and the parent handoff under the handoff control, and the rollback after a handoff),
// the health-ping intake of the parent and the activation proof that the bound winner serves.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "catalog/now_unix.hpp"
#include "install/platform.hpp"
#include "owner/discovery.hpp"
#include "owner/document_text.hpp"
#include "selfupdate/candidate.hpp"
#include "selfupdate/clock.hpp"
#include "selfupdate/handoff_hooks.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/parent_handoff.hpp"
#include "selfupdate/pointer.hpp"
#include "selfupdate/process_ops.hpp"
#include "selfupdate/proof.hpp"
#include "selfupdate/recovery.hpp"
#include "selfupdate/staging.hpp"
#include "selfupdate/supervision_export.hpp"
#include "service/daemon_hooks.hpp"
#include "service/default_core_service.hpp"
#include "service/post_handoff_rollback.hpp"

namespace launcher::service {

namespace {

constexpr std::string_view apply_command = "apply_self_update";
constexpr std::string_view activation_status_command = "self_update_activation_status";
constexpr std::string_view activation_proof_work_order = "plan_18";

// Every "nothing to prove" answer is a not_implemented error under the activation-status command,
// carrying the work-order label, rather than an I/O or argument error.
std::unexpected<CoreError> nothing_to_prove(std::string message) {
  return std::unexpected(CoreError::not_implemented(std::string(activation_status_command),
                                                    std::string(activation_proof_work_order),
                                                    std::move(message)));
}

// Pairs a state name with whether the daemon must restart to finish.
api::ApplySelfUpdateResponse apply_answer(std::string_view state, bool restart_required) {
  return {std::string(state), restart_required};
}

// with_lock yields an empty result when the control holds no lock; this is the error returned in
// that case.
std::unexpected<CoreError> no_lock_held() {
  return std::unexpected(CoreError::lock_error("handoff control holds no lock"));
}

// Held from the staging to the answer: two runs would stage into the same files.
class ApplyTurn {
 public:
  explicit ApplyTurn(std::atomic<bool>& running) : running_(running) {
    // exchange sets the flag and returns its old value, so only a caller that found it false holds
    // the turn; a concurrent second call sees true and leaves held_ false.
    held_ = !running_.exchange(true);
  }
  ~ApplyTurn() {
    // Only the holder clears the flag, so a refused second call cannot release the first run's
    // turn.
    if (held_) running_.store(false);
  }
  ApplyTurn(const ApplyTurn&) = delete;
  ApplyTurn& operator=(const ApplyTurn&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& running_;
  bool held_ = false;
};

}  // namespace

// Writes the running children to the data root under the operation id; only instances that are
// "running" and have both a boot identity and a process start time are exported.
Result<void> DefaultCoreService::export_supervision(const selfupdate::SelfUpdateLayout& layout,
                                                    const std::string& operation_id) {
  selfupdate::SupervisionExport exported;
  exported.operation_id = operation_id;
  if (setup_.state) {
    // The lock is held only while records are copied; the file is written after it is released.
    std::lock_guard lock(setup_.state->mutex);
    for (const auto& [id, record] : setup_.state->state.instances) {
      if (record.status != "running" || !record.boot_identity || !record.process_start_time_nanos) {
        continue;
      }
      exported.children.push_back({record.game, record.channel, record.profile, record.pid,
                                   platform::saturate_u64(*record.process_start_time_nanos),
                                   *record.boot_identity});
    }
  }
  // Without shared state the export is still written, with an empty children list.
  return selfupdate::write_supervision_export(layout.data_root, exported);
}

Result<api::ApplySelfUpdateResponse> DefaultCoreService::apply_self_update(
    const api::ApplySelfUpdateRequest& request) {
  // Without a handoff control the request did not reach the owner daemon, so it is refused as a
  // conflict.
  const auto control = handoff_control();
  if (!control) {
    return std::unexpected(CoreError::conflict("apply_self_update runs through the owner daemon"));
  }
  // The turn lives until the function returns, so it covers staging through the answer, including
  // every early return.
  const ApplyTurn turn(apply_running_);
  if (!turn.held()) {
    return std::unexpected(CoreError::conflict("apply_self_update already running"));
  }
  const auto layout = selfupdate_layout();
  // No layout here, or no pointer below, means a development run; the answer is skipped, not a
  // failure.
  if (!layout) return apply_answer(api::self_update_state::skipped_dev_run, false);
  const bool dev = setup_.dev_mode;
  // A fixture, an origin or an overlay points the daemon at local files or another host:
  // development input, refused before anything is read or written.
  if (!dev && (request.update_fixture || request.origin || request.artifact_overlay_dir)) {
    return std::unexpected(CoreError::invalid_argument(
        std::string(apply_command),
        "fixture manifest input is dev-only; refused in production mode"));
  }
  auto pointer = selfupdate::read_pointer(*layout);
  if (!pointer) return std::unexpected(pointer.error());
  if (!*pointer) return apply_answer(api::self_update_state::skipped_dev_run, false);
  // Both preflights run before an operation id is chosen or the journal is read, and either
  // failure ends the request with its own error.
  if (auto writable = selfupdate::preflight_writable(*layout); !writable) {
    return std::unexpected(writable.error());
  }
  if (auto reboot = selfupdate::preflight_pending_reboot(*layout); !reboot) {
    return std::unexpected(reboot.error());
  }

  const auto now = static_cast<std::uint64_t>(catalog::now_unix());
  std::string operation_id;
  // A caller-supplied operation id is used as given; otherwise one is generated from the current
  // time.
  if (request.operation_id) {
    operation_id = *request.operation_id;
  } else {
    auto fresh = selfupdate::fresh_operation_id(now);
    if (!fresh) return std::unexpected(fresh.error());
    operation_id = std::move(*fresh);
  }

  // The running build's platform: recovery verifies generations for it, and staging fetches for it.
  auto platform = install::current_platform();
  if (!platform) return std::unexpected(std::move(platform.error()));

  // Recovery works on a copy of the configured timings with restart disallowed; the handoff later
  // uses the configured timings unchanged.
  selfupdate::HandoffTimings recovery_timings = setup_.handoff;
  recovery_timings.restart_allowed = false;
  auto journal = selfupdate::read_journal(*layout, now);
  if (!journal) return std::unexpected(journal.error());
  // Recovery runs only when a journal exists and is not yet settled.
  if (*journal && !selfupdate::journal_is_settled(*layout, **journal)) {
    selfupdate::RealProcessOps ops(recovery_timings);
    selfupdate::SystemClock clock;
    selfupdate::NoopHooks hooks;
    const selfupdate::RecoveryContext context{recovery_timings, *layout, platform->first,
                                              platform->second};
    // Recovery runs under the owner lock: an empty outer result means no lock was held, and an
    // inner error means recovery itself failed.
    auto recovered = control->with_lock([&](owner::OwnerLock& lock) {
      return selfupdate::recover(context, ops, clock, hooks, lock, false);
    });
    if (!recovered) return no_lock_held();
    if (!*recovered) return std::unexpected(recovered->error());
    using Kind = selfupdate::RecoveryOutcome::Kind;
    // Three kinds let the apply go on to a fresh staging; two mean a new build already won or is
    // supervised, so the gate is fenced and a restart is reported; the remaining three are
    // conflicts carrying recovery's text.
    switch ((*recovered)->kind) {
      case Kind::active_selected:
      case Kind::source_selected:
      case Kind::target_selected:
        break;
      case Kind::winner_holds_binding:
      case Kind::target_supervised:
        control->fence();
        return apply_answer(api::self_update_state::applying, true);
      case Kind::window_open:
      case Kind::repair_required:
      case Kind::stranded:
        return std::unexpected(CoreError::conflict((*recovered)->text));
    }
  }

  // Anchor, fetch source and overlay each receive the dev flag; in production the request's
  // fixture, origin and overlay were already refused above.
  auto anchor = selfupdate_anchor(dev, apply_command, request.update_fixture);
  if (!anchor) return std::unexpected(anchor.error());
  auto source = selfupdate_fetch(dev, apply_command, request.origin, request.update_fixture);
  if (!source) return std::unexpected(source.error());
  auto candidate = resolve_launcher_release(std::move(*anchor), std::move(*source), *layout, now);
  if (!candidate) return std::unexpected(candidate.error());
  // With no newer release the answer is up_to_date, and nothing is staged.
  if (!candidate->update_available) return apply_answer(api::self_update_state::up_to_date, false);
  auto overlay = selfupdate_overlay_dir(dev, apply_command, request.artifact_overlay_dir,
                                        request.update_fixture);
  if (!overlay) return std::unexpected(overlay.error());
  auto staged =
      selfupdate::stage_candidate({.layout = *layout,
                                   .candidate = std::move(*candidate),
                                   .operation_id = operation_id,
                                   .channel = std::string(selfupdate::launcher_release_channel),
                                   .artifact_overlay_dir = std::move(*overlay),
                                   .now_unix = now,
                                   .parent_pid = static_cast<std::uint32_t>(::getpid()),
                                   .os = platform->first,
                                   .arch = platform->second,
                                   .fetch = setup_.fetch});
  if (!staged) return std::unexpected(staged.error());
  // The supervision export is written only after staging succeeds and before the handoff starts.
  if (auto exported = export_supervision(*layout, operation_id); !exported) {
    return std::unexpected(exported.error());
  }

  // The receiver is opened before the handoff so pings arriving during it are queued, and it is
  // closed right after whatever the outcome, so later pings find no waiting sender.
  auto receiver = health_pings_.open(operation_id);
  const selfupdate::HandoffTimings& handoff_timings = setup_.handoff;
  selfupdate::RealProcessOps ops(handoff_timings);
  selfupdate::SystemClock clock;
  // The hooks take the ping receiver and track fencing; hooks.fenced() is consulted below when the
  // handoff rolls back.
  DaemonHooks hooks(*layout, control, std::move(receiver), handoff_timings);
  auto handed = control->with_lock([&](owner::OwnerLock& lock) {
    return selfupdate::run_parent_handoff(*staged, handoff_timings, *layout, platform->first, ops,
                                          clock, hooks, lock);
  });
  health_pings_.close(operation_id);
  if (!handed) return no_lock_held();
  if (!*handed) return std::unexpected(handed->error());

  // Activated fences the gate and asks for a restart; rolled back reports a restart only if
  // fenced; stranded is a conflict; every other outcome goes to the post-handoff rollback.
  return std::visit(
      [&](auto& outcome) -> Result<api::ApplySelfUpdateResponse> {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, selfupdate::HandoffActivated>) {
          control->fence();
          return apply_answer(api::self_update_state::applying, true);
        } else if constexpr (std::is_same_v<T, selfupdate::HandoffRolledBack>) {
          // The drain may have fenced the gate already: the daemon then stops, and says so.
          const bool fenced = outcome.lock_released || hooks.fenced();
          // Only a released lock is fenced here; a fence made during the drain was already done by
          // the hooks.
          if (outcome.lock_released) control->fence();
          return apply_answer(api::self_update_state::rolled_back, fenced);
        } else if constexpr (std::is_same_v<T, selfupdate::HandoffStranded>) {
          if (outcome.lock_released) control->fence();
          return std::unexpected(CoreError::conflict("self-update stranded: " + outcome.reason));
        } else {
          return roll_back_after_handoff(*control, *layout, outcome);
        }
      },
      **handed);
}

// A proof exists only while the journal is stabilizing or activation_complete, still holds a bound
// triple, and the winner has published a discovery document with a string epoch.
Result<selfupdate::ActivationProof> DefaultCoreService::build_activation_proof() {
  const auto layout = selfupdate_layout();
  if (!layout) return std::unexpected(CoreError::io("self-update layout not configured"));
  auto journal = selfupdate::read_journal(*layout, catalog::now_unix());
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return nothing_to_prove("no self-update journal to prove");
  const auto& record = **journal;
  auto state = record.state_enum();
  if (!state) return std::unexpected(state.error());
  if (*state != selfupdate::JournalState::stabilizing &&
      *state != selfupdate::JournalState::activation_complete) {
    return nothing_to_prove("self-update has nothing to prove (state '" + record.state + "')");
  }
  const auto triple = record.bound_triple();
  if (!triple) return nothing_to_prove("activation commit already retired");
  auto text = owner::read_document_text(layout->data_root / owner::discovery_file_name);
  if (!text) return nothing_to_prove("winner has not published discovery");
  // The non-throwing parse turns invalid JSON into a discarded value, which the next line checks.
  auto discovery = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (discovery.is_discarded()) return nothing_to_prove("winner discovery is unreadable");
  if (!discovery.is_object() || !discovery.contains("epoch") || !discovery["epoch"].is_string()) {
    return nothing_to_prove("winner discovery carries no epoch");
  }
  const auto& [identity, child_pid, nonce] = *triple;
  // The bound child pid must be this process, so only the winner itself can serve the proof.
  if (child_pid != static_cast<std::uint64_t>(::getpid())) {
    return std::unexpected(
        CoreError::invalid_argument(std::string(activation_status_command),
                                    "activation proof serves only from the bound winner"));
  }
  return selfupdate::ActivationProof{record.state, record.operation_id,
                                     nonce,        record.target_build_identity,
                                     child_pid,    discovery["epoch"].get<std::string>()};
}

// Returns false for any ping that does not match the journal; pings are accepted only while the
// journal is "probing" and only for its operation id.
bool DefaultCoreService::record_health_ping(const selfupdate::HealthPing& ping) {
  const auto layout = selfupdate_layout();
  if (!layout) return false;
  auto journal = selfupdate::read_journal(*layout, catalog::now_unix());
  if (!journal || !*journal) return false;
  const auto& record = **journal;
  if (record.state != "probing" || record.operation_id != ping.operation_id) return false;
  const auto triple = record.bound_triple();
  if (!triple) return false;
  const auto& [identity, child_pid, nonce] = *triple;
  // The expected ping is built from the journal's bound nonce, target build identity, target
  // version and child pid, and validate_health_ping compares the received ping against it.
  const selfupdate::HealthPing expected{record.operation_id, nonce, record.target_build_identity,
                                        record.target_version, child_pid};
  if (!selfupdate::validate_health_ping(expected, ping)) return false;
  // Accepted and dropped when no handoff waits for it.
  return health_pings_.deliver(ping).value_or(true);
}

}  // namespace launcher::service
