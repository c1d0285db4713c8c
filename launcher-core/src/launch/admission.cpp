#include "launch/admission.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/uuid.hpp"
#include "owner/state.hpp"

namespace launcher::launch {

namespace {

constexpr std::string_view instance_id_prefix = "inst-";
constexpr std::string_view starting_status = "starting";
constexpr std::string_view running_status = "running";

bool profile_free(const owner::OwnerState& state, std::string_view game, std::string_view profile,
                  std::string_view instance_id) {
  for (const auto& [holder, lease] : state.profile_leases) {
    if (lease.game == game && lease.profile == profile && holder != instance_id) return false;
  }
  return !state.reserved_profiles.contains({std::string(game), std::string(profile)});
}

}  // namespace

std::expected<std::string, CoreError> new_instance_id() {
  auto uuid = crypto::random_uuid();
  if (!uuid) return std::unexpected(uuid.error());
  return std::string(instance_id_prefix) + *uuid;
}

std::size_t live_instances(const owner::OwnerState& state, std::string_view game) {
  const auto records =
      std::count_if(state.instances.begin(), state.instances.end(), [&](const auto& entry) {
        const auto& record = entry.second;
        return record.game == game &&
               (record.status == starting_status || record.status == running_status);
      });
  const auto pending = std::count_if(state.pending_launches.begin(), state.pending_launches.end(),
                                     [&](const auto& entry) { return entry.second == game; });
  return static_cast<std::size_t>(records + pending);
}

std::expected<std::string, CoreError> choose_profile(const owner::OwnerState& state,
                                                     std::string_view game,
                                                     std::string_view profile,
                                                     std::string_view instance_id) {
  if (!state.recovery_barriers.empty() || profile_free(state, game, profile, instance_id)) {
    return std::string(profile);
  }
  for (unsigned n = 2; n <= profile_candidates_last; ++n) {
    auto candidate = fmt::format("{}-{}", profile, n);
    // A longer name is no profile id: its next start would refuse it.
    if (candidate.size() > derived_profile_max_bytes) break;
    if (profile_free(state, game, candidate, instance_id)) return candidate;
  }
  return std::unexpected(CoreError::conflict(
      fmt::format("no free isolated profile for game '{}' profile '{}'", game, profile)));
}

std::expected<api::LaunchResponse, CoreError> launch_inner(supervise::Supervision&,
                                                           api::LaunchRequest,
                                                           const LaunchOptions&) {
  return std::unexpected(CoreError::io("launch admission is not available yet"));
}

}  // namespace launcher::launch
