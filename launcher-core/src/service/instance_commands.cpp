// "launch", "stop_instance", "focus_instance" and "list_instances": the command service checks a
// launch's profile id and puts the game's display scale in front of its arguments; everything
// else is the supervision's.

#include <charconv>

#include "launch/admission.hpp"
#include "launch/profile_home.hpp"
#include "service/default_core_service.hpp"
#include "settings/store.hpp"

namespace launcher::service {

// std::to_chars in fixed form with no precision writes the shortest text that reads back as the
// same double. So 1.5 gives "--scale=1.5" and 2.0 gives "--scale=2".
std::string scale_argument(double scale) {
  char digits[64];
  const auto end = std::to_chars(digits, digits + sizeof digits, scale, std::chars_format::fixed);
  return "--scale=" + std::string(digits, end.ptr);
}

// The game is looked up by its exact name in per_game. A game without an entry gets no scale
// argument at all.
std::optional<double> display_scale(const api::LauncherSettings& settings,
                                    const std::string& game) {
  const auto entry = settings.per_game.find(game);
  if (entry == settings.per_game.end()) return std::nullopt;
  return entry->second.scale;
}

// The profile id is made canonical first, so a bad profile fails before any settings are read. The
// scale comes from the shared owner state, read under its mutex, when that state exists. Otherwise
// a fresh load from the settings store in data_dir supplies it, and with neither nothing is added.
std::expected<api::LaunchRequest, CoreError> DefaultCoreService::prepare_launch(
    api::LaunchRequest request) {
  auto profile = launch::canonical_profile_id(request.profile);
  if (!profile) return std::unexpected(profile.error());
  request.profile = std::move(*profile);
  std::optional<double> scale;
  if (setup_.state) {
    // The owner state's copy only: a change written by another process counts once a settings
    // command has refreshed it.
    std::lock_guard lock(setup_.state->mutex);
    scale = display_scale(setup_.state->state.settings, request.game);
  } else if (setup_.data_dir) {
    scale = display_scale(settings::SettingsStore(*setup_.data_dir).load_inner(nullptr).settings,
                          request.game);
  }
  // Inserting at the front puts the scale argument ahead of every argument the caller supplied.
  if (scale) request.extra_args.insert(request.extra_args.begin(), scale_argument(*scale));
  return request;
}

Result<api::LaunchResponse> DefaultCoreService::launch(const api::LaunchRequest& request) {
  // Preparation runs before supervision is obtained, so a bad profile id is reported even when
  // supervision is unavailable.
  auto prepared = prepare_launch(request);
  if (!prepared) return std::unexpected(prepared.error());
  auto supervision = this->supervision();
  if (!supervision) return std::unexpected(supervision.error());
  launch::LaunchOptions options;
  options.fetch = setup_.fetch;
  return launch::launch_inner(**supervision, std::move(*prepared), options);
}

Result<api::StopInstanceResponse> DefaultCoreService::stop_instance(
    const api::StopInstanceRequest& request) {
  // Stop, focus and list pass straight to supervision; the only check here is that supervision can
  // be had.
  auto supervision = this->supervision();
  if (!supervision) return std::unexpected(supervision.error());
  return (*supervision)->stop(request);
}

Result<api::FocusInstanceResponse> DefaultCoreService::focus_instance(
    const api::FocusInstanceRequest& request) {
  auto supervision = this->supervision();
  if (!supervision) return std::unexpected(supervision.error());
  return (*supervision)->focus(request.instance_id);
}

Result<api::ListInstancesResponse> DefaultCoreService::list_instances(
    const api::ListInstancesRequest& request) {
  auto supervision = this->supervision();
  if (!supervision) return std::unexpected(supervision.error());
  return (*supervision)->list(request.game);
}

}  // namespace launcher::service
