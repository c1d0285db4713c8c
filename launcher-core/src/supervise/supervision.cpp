#include "supervise/supervision.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/process_identity.hpp"

namespace launcher::supervise {

namespace {

constexpr std::string_view starting_status = "starting";
constexpr std::string_view unknown_status = "unknown";

CoreError owner_state_not_configured() {
  return CoreError::io("owner state not configured");
}

}  // namespace

bool record_process_matches(const owner::InstanceRecord& record) {
  if (!record.process_start_time_nanos || !record.boot_identity) return false;
  return platform::still_same_process(
      record.pid,
      platform::ProcessIdentity{*record.process_start_time_nanos, *record.boot_identity});
}

Supervision::Supervision(std::filesystem::path data_dir, owner::SharedOwnerState state,
                         bool dev_mode)
    : data_dir_(std::move(data_dir)), state_(std::move(state)), dev_mode_(dev_mode) {}

void Supervision::set_stable_run_window(std::optional<std::chrono::nanoseconds> window) {
  std::lock_guard lock(mutex_);
  stable_run_window_ = window;
}

void Supervision::set_client_home(std::optional<std::filesystem::path> home) {
  std::lock_guard lock(mutex_);
  client_home_ = std::move(home);
}

std::optional<std::chrono::nanoseconds> Supervision::stable_run_window() const {
  std::lock_guard lock(mutex_);
  return stable_run_window_;
}

std::optional<std::filesystem::path> Supervision::client_home() const {
  std::lock_guard lock(mutex_);
  return client_home_;
}

void Supervision::set_install_store(install::InstallStore store) {
  std::lock_guard lock(mutex_);
  install_store_ = std::move(store);
}

std::optional<install::InstallStore> Supervision::install_store() const {
  std::lock_guard lock(mutex_);
  return install_store_;
}

std::expected<void, CoreError> Supervision::watch_adopted() {
  if (!state_) return std::unexpected(owner_state_not_configured());
  std::vector<std::string> live;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, record] : state_->state.instances) {
      if (record_process_matches(record)) live.push_back(id);
    }
  }
  for (const auto& id : live) {
    spdlog::warn("instance {} outlived its daemon but is not watched: no instance monitor", id);
  }
  return {};
}

std::expected<api::FocusInstanceResponse, CoreError> Supervision::focus(
    const std::string& instance_id) {
  if (!state_) return std::unexpected(owner_state_not_configured());
  std::lock_guard lock(state_->mutex);
  if (!state_->state.instances.contains(instance_id)) {
    return std::unexpected(CoreError::not_found("instance", instance_id));
  }
  return api::FocusInstanceResponse{instance_id, false};
}

std::expected<api::ListInstancesResponse, CoreError> Supervision::list(
    const std::optional<std::string>& game) {
  if (!state_) return std::unexpected(owner_state_not_configured());
  api::ListInstancesResponse out;
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, record] : state_->state.instances) {
    if (game && record.game != *game) continue;
    std::string status = record.status;
    const bool should_live = status == starting_status || status == owner::running_status;
    if (should_live && !record_process_matches(record)) status = unknown_status;
    out.instances.push_back(api::InstanceSummary{record.instance_id, record.game, record.channel,
                                                 record.profile, record.pid, std::move(status),
                                                 record.version_digest, std::nullopt});
  }
  // Instance ids are the map's keys: no two compare equal.
  std::sort(out.instances.begin(), out.instances.end(),
            [](const auto& a, const auto& b) { return a.instance_id < b.instance_id; });
  return out;
}

}  // namespace launcher::supervise
