// "check_updates" and the update scheduler's poll: which targets are checked, the poll interval
// and enrollment from the settings, the development fixture, the checker mutex around the
// application of results, and the emission of the checker's events.

#include "catalog/now_unix.hpp"
#include "checker/apply.hpp"
#include "checker/fetch_due.hpp"
#include "service/default_core_service.hpp"
#include "trust/supplied_key.hpp"

namespace launcher::service {

namespace {

constexpr std::string_view check_updates_command = "check_updates";

struct CheckerSchedule {
  std::uint32_t poll_minutes = 30;
  bool early_enrollment = false;
};

// Taken under the owner state's lock, which is released before the checker mutex is taken.
CheckerSchedule checker_schedule(const owner::SharedOwnerState& state) {
  if (!state) return {};
  std::lock_guard lock(state->mutex);
  const auto& settings = state->state.settings;
  return {settings.poll_minutes, settings.rollout_enrollment == api::RolloutEnrollment::early};
}

// The poll interval and enrollment are read once, before the checker mutex is taken.
checker::CheckerContext checker_context(const CoreServiceSetup& setup,
                                        const install::InstallStore& store,
                                        const std::atomic<bool>* stop) {
  const auto schedule = checker_schedule(setup.state);
  return {.state_dir = *setup.data_dir,
          .stop_flag = stop,
          .store = &store,
          .poll_minutes = schedule.poll_minutes,
          .dev_mode = setup.dev_mode,
          .early_enrollment = schedule.early_enrollment,
          .fetch = setup.fetch};
}

void emit_checker_events(const owner::SharedOwnerState& state, std::vector<api::CoreEvent> events) {
  if (events.empty() || !state) return;
  std::lock_guard lock(state->mutex);
  for (auto& event : events) state->state.emit_event(std::move(event));
}

// Fetch (unlocked), apply under the checker mutex, then emit: the road both callers share.
std::expected<checker::AppliedCheck, CoreError> fetch_and_apply(
    std::mutex& checker_mutex, const owner::SharedOwnerState& state,
    const checker::CheckerContext& context, const std::vector<checker::Target>& targets,
    const std::optional<std::string>& origin, checker::PollAnchor anchor, std::uint64_t now,
    bool force) {
  auto fetched = checker::fetch_due(context, targets, origin, anchor, now, force);
  if (!fetched) return std::unexpected(fetched.error());
  std::expected<checker::AppliedCheck, CoreError> applied;
  {
    std::lock_guard lock(checker_mutex);
    applied = checker::apply_fetched(context, targets, std::move(anchor), now, *fetched);
  }
  if (!applied) return applied;
  emit_checker_events(state, std::move(applied->events));
  return applied;
}

std::unexpected<CoreError> check_refused(std::string message) {
  return std::unexpected(
      CoreError::invalid_argument(std::string(check_updates_command), std::move(message)));
}

}  // namespace

Result<api::CheckUpdatesResponse> DefaultCoreService::check_updates(
    const api::CheckUpdatesRequest& request) {
  return check_updates_impl(request, static_cast<std::uint64_t>(catalog::now_unix()));
}

Result<api::CheckUpdatesResponse> DefaultCoreService::check_updates_impl(
    const api::CheckUpdatesRequest& request, std::uint64_t now_unix) {
  if (!setup_.data_dir) return std::unexpected(CoreError::io("checker state dir not configured"));
  const auto store = install_store();
  if (!store) return std::unexpected(CoreError::io("install root not configured"));

  // A fixture, even one naming only another origin, is development-only input: in production it
  // would let any token holder point the daemon at any host.
  checker::PollAnchor anchor{checker::PollAnchor::Production{}};
  std::optional<std::string> origin;
  if (const auto& fixture = request.fixture) {
    auto gate = pass_dev_gate(check_updates_command);
    if (!gate)
      return check_refused("fixture trust anchors are dev-only; refused in production mode");
    auto key = trust::supplied_key(fixture->key_id, fixture->public_key_hex);
    if (!key) return check_refused(std::string(key.error()));
    if (*key) {
      anchor.value = checker::PollAnchor::Fixture{(*key)->key_id, (*key)->public_key_hex};
    } else {
      anchor.value = checker::PollAnchor::DevTest{trust::dev_test_anchor(*gate)};
    }
    origin = fixture->origin;
  }

  auto state = checker::load_checker_state(*setup_.data_dir);
  if (!state) return std::unexpected(state.error());
  auto targets = checker::resolve_targets(request.game, request.channel, store->root(), *state);
  if (!targets) return std::unexpected(targets.error());
  // A request naming a game or a channel checks exactly what it names.
  if (!request.game && !request.channel) {
    std::erase_if(*targets, [&](const checker::Target& target) {
      return !offers_target(target.first, target.second);
    });
  }
  const auto context = checker_context(setup_, *store, nullptr);
  auto applied = fetch_and_apply(checker_mutex_, setup_.state, context, *targets, origin,
                                 std::move(anchor), now_unix, /*force=*/true);
  if (!applied) return std::unexpected(applied.error());
  return api::CheckUpdatesResponse{std::move(applied->summaries)};
}

std::expected<std::vector<api::UpdateSummary>, CoreError>
DefaultCoreService::run_scheduler_poll_until(std::uint64_t now_unix,
                                             const std::atomic<bool>& stop) {
  return run_scheduler_poll_until(std::nullopt, now_unix, stop);
}

std::expected<std::vector<api::UpdateSummary>, CoreError>
DefaultCoreService::run_scheduler_poll_until(const std::optional<std::string>& origin,
                                             std::uint64_t now_unix,
                                             const std::atomic<bool>& stop) {
  if (!setup_.data_dir) return std::unexpected(CoreError::io("checker state dir not configured"));
  const auto store = install_store();
  if (!store) return std::unexpected(CoreError::io("install root not configured"));
  auto state = checker::load_checker_state(*setup_.data_dir);
  if (!state) return std::unexpected(state.error());
  auto targets = checker::known_targets(store->root(), *state);
  std::erase_if(targets, [&](const checker::Target& target) {
    return !offers_target(target.first, target.second);
  });
  const auto context = checker_context(setup_, *store, &stop);
  auto applied = fetch_and_apply(checker_mutex_, setup_.state, context, targets, origin,
                                 checker::PollAnchor{checker::PollAnchor::Production{}}, now_unix,
                                 /*force=*/false);
  if (!applied) return std::unexpected(applied.error());
  return std::move(applied->summaries);
}

}  // namespace launcher::service
