// "get_settings" and "set_settings": the settings document through the settings store, kept in
// step with the owner state's copy, and every change announced with `SettingsChanged`.

#include "api/settings_patch.hpp"
#include "api/settings_validation.hpp"
#include "service/default_core_service.hpp"
#include "settings/store.hpp"

namespace launcher::service {

namespace {

// GetSettingsResponse is built on LauncherSettings, so assigning through the base reference fills
// the settings part of the response.
api::GetSettingsResponse as_response(api::LauncherSettings settings) {
  api::GetSettingsResponse response;
  static_cast<api::LauncherSettings&>(response) = std::move(settings);
  return response;
}

// Under the owner state's lock: the new copy and its announcement become visible together.
void publish_settings(const owner::SharedOwnerState& state, const api::LauncherSettings& settings,
                      const std::vector<std::string>& updated_keys) {
  // Without an owner state there is no copy to keep in step and no listener to notify.
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->state.settings = settings;
  // A patch that changed nothing still refreshes the copy, but announces no event.
  if (!updated_keys.empty()) state->state.emit_event(api::SettingsChanged{updated_keys});
}

}  // namespace

// With a data directory the file is the source: each read reloads it under settings_mutex_ and
// overwrites the owner state's copy. Otherwise the owner state's copy answers, or failing that,
// the defaults.
Result<api::GetSettingsResponse> DefaultCoreService::get_settings() {
  if (setup_.data_dir) {
    std::lock_guard settings_lock(settings_mutex_);
    auto loaded = settings::SettingsStore(*setup_.data_dir).load_inner(nullptr);
    if (setup_.state) {
      std::lock_guard lock(setup_.state->mutex);
      setup_.state->state.settings = loaded.settings;
    }
    return as_response(std::move(loaded.settings));
  }
  if (setup_.state) {
    std::lock_guard lock(setup_.state->mutex);
    return as_response(setup_.state->state.settings);
  }
  return as_response(api::default_settings());
}

// Validation runs before any branch, so an invalid patch touches neither the file nor the state.
// In every branch in this file, settings_mutex_ is taken before the owner state's mutex, including
// through publish_settings.
Result<api::SetSettingsResponse> DefaultCoreService::set_settings(
    const api::SetSettingsRequest& patch) {
  if (auto valid = api::validate_set_settings_patch(patch); !valid) {
    return std::unexpected(valid.error());
  }
  if (setup_.data_dir) {
    std::lock_guard settings_lock(settings_mutex_);
    auto updated = settings::SettingsStore(*setup_.data_dir).update(patch);
    if (!updated) return std::unexpected(updated.error());
    publish_settings(setup_.state, updated->settings, updated->updated_keys);
    return api::SetSettingsResponse{as_response(std::move(updated->settings)),
                                    std::move(updated->updated_keys)};
  }
  if (setup_.state) {
    std::lock_guard settings_lock(settings_mutex_);
    std::lock_guard lock(setup_.state->mutex);
    auto& copy = setup_.state->state.settings;
    auto keys = api::apply_settings_patch(copy, patch);
    if (!keys.empty()) setup_.state->state.emit_event(api::SettingsChanged{keys});
    return api::SetSettingsResponse{as_response(copy), std::move(keys)};
  }
  // With neither a data directory nor an owner state, the patch is applied to the defaults and
  // reported, but nothing keeps it.
  api::LauncherSettings settings = api::default_settings();
  auto keys = api::apply_settings_patch(settings, patch);
  return api::SetSettingsResponse{as_response(std::move(settings)), std::move(keys)};
}

}  // namespace launcher::service
