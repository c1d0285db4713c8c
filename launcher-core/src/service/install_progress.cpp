/*
 * One OverallProgress per install, shared through a shared_ptr by both hooks, which each take its
 * mutex. report folds every transfer report into completed bytes and the transfer in flight.
 * announce adjusts the expected total from plans. A patch fallback swaps the patch's planned bytes
 * for the replacement's.
 */
#include "service/install_progress.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "saturating.hpp"

namespace launcher::service {

namespace {

// Subtraction that stops at 0 instead of wrapping.
std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) {
  return b > a ? 0 : a - b;
}

struct Transfer {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

enum class PatchState : std::uint8_t { none, pending, consumed };

// The whole install's figures; every field guarded by `mutex`.
struct OverallProgress {
  std::mutex mutex;
  std::optional<Transfer> current_transfer;
  std::uint64_t planned_patch = 0;
  PatchState patch_state = PatchState::none;
  std::uint64_t overall_total = 0;
  std::uint64_t completed = 0;

  // A transfer that ended without reporting its completion: what it did counts, what it left
  // undone leaves the expected total.
  void close_current() {
    completed = saturating_add(completed, current_transfer->done);
    overall_total =
        floor_sub(overall_total, floor_sub(current_transfer->total, current_transfer->done));
    current_transfer.reset();
  }

  // Answers (overall done, overall total) after the report.
  std::pair<std::uint64_t, std::uint64_t> report(std::uint64_t done, std::uint64_t total) {
    // A report with a different total, or fewer bytes done, starts a new transfer and closes the
    // previous one. The same total with more done continues it.
    if (current_transfer && (total != current_transfer->total || done < current_transfer->done)) {
      close_current();
    }
    std::uint64_t overall_done = 0;
    // A report with done at or past total ends the transfer and counts its total, not its done.
    // Any planned patch is then marked consumed.
    if (done < total) {
      current_transfer = Transfer{done, total};
      overall_done = saturating_add(completed, done);
    } else {
      completed = saturating_add(completed, total);
      current_transfer.reset();
      if (patch_state != PatchState::none) patch_state = PatchState::consumed;
      overall_done = completed;
    }
    // The total never falls below done: 120 completed against 100 expected reports 120 of 120.
    return {overall_done, std::max(overall_total, overall_done)};
  }

  void announce(const install::DownloadPlan& plan) {
    switch (plan.kind) {
      case install::DownloadPlan::Kind::planned_total:
        overall_total = saturating_add(overall_total, plan.bytes);
        break;
      case install::DownloadPlan::Kind::patch_planned:
        planned_patch = plan.bytes;
        patch_state = PatchState::pending;
        break;
      // A transfer in flight is closed, dropping its undone part. Otherwise, a patch still pending
      // has its planned bytes removed, while a consumed patch's bytes stay counted. The fallback's
      // bytes are then added.
      case install::DownloadPlan::Kind::patch_fallback: {
        const PatchState previous = std::exchange(patch_state, PatchState::none);
        if (current_transfer) {
          close_current();
        } else if (previous == PatchState::pending) {
          overall_total = floor_sub(overall_total, planned_patch);
        }
        overall_total = saturating_add(overall_total, plan.bytes);
        break;
      }
    }
  }
};

float percent_of(std::uint64_t done, std::uint64_t total) {
  // A zero total reads as complete.
  if (total == 0) return 100.0f;
  return 100.0f * static_cast<float>(done) / static_cast<float>(total);
}

}  // namespace

ProgressHooks make_progress_hooks(owner::SharedOwnerState state, std::string game,
                                  std::string channel, std::optional<std::string> operation_id) {
  auto overall = std::make_shared<OverallProgress>();
  ProgressHooks hooks;
  hooks.progress = [overall, state = std::move(state), game = std::move(game),
                    channel = std::move(channel), operation_id = std::move(operation_id)](
                       std::uint64_t done, std::uint64_t total) {
    std::pair<std::uint64_t, std::uint64_t> figures;
    {
      std::lock_guard lock(overall->mutex);
      figures = overall->report(done, total);
    }
    // The accumulator is updated even without an owner state; only the event is skipped.
    if (!state) return;
    api::DownloadProgress event{operation_id,  game,          channel,
                                done,          total,         percent_of(done, total),
                                figures.first, figures.second};
    std::lock_guard lock(state->mutex);
    state->state.emit_event(std::move(event));
  };
  hooks.plan = [overall](const install::DownloadPlan& plan) {
    std::lock_guard lock(overall->mutex);
    overall->announce(plan);
  };
  return hooks;
}

}  // namespace launcher::service
