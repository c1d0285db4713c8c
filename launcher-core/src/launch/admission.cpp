/*
 * Turns a launch request into a running client, or into a failure that gives back what it took.
 * launch_inner canonicalises the profile, picks the contract, mints an instance id, resolves the
 * active generation and authorizes its bundle. admit then holds the owner-state lock once while it
 * leases the version, checks preconditions, leases a profile and records the pending launch.
 * Afterwards the bundle's version is compared with the leased digest, because the active
 * generation may have moved in between. resolve_and_spawn resolves Java without the lock, takes
 * the lock briefly for the runtime lease, and hands over to the spawn sequence.
 */
#include "launch/admission.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "crypto/uuid.hpp"
#include "install/store.hpp"
#include "launch/client_command.hpp"
#include "launch/client_contract.hpp"
#include "launch/execution_protection.hpp"
#include "launch/launch_bundle.hpp"
#include "launch/profile_home.hpp"
#include "launch/runtime_resolve.hpp"
#include "launch/snapshot.hpp"
#include "owner/state.hpp"
#include "runtime/request.hpp"
#include "runtime/store.hpp"
#include "runtime/system_java.hpp"
#include "supervise/short_id.hpp"
#include "supervise/supervision.hpp"

namespace launcher::launch {

namespace {

constexpr std::string_view instance_id_prefix = "inst-";
constexpr std::string_view system_java_label = "system-java";
constexpr std::uint32_t system_java_major = 17;

// A profile is busy when another instance holds a lease on the same game and profile, or the pair
// is reserved. The caller's own lease does not make it busy.
bool profile_free(const owner::OwnerState& state, std::string_view game, std::string_view profile,
                  std::string_view instance_id) {
  for (const auto& [holder, lease] : state.profile_leases) {
    if (lease.game == game && lease.profile == profile && holder != instance_id) return false;
  }
  return !state.reserved_profiles.contains({std::string(game), std::string(profile)});
}

// Clamped at zero, so the cast to an unsigned value in the quarantine check cannot wrap.
std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Renders the residuals as a quoted list, such as ["a", "b"]. A size above 1 means something
// already follows the opening bracket.
void log_execution_protection(const std::string& instance_id) {
  const auto os = build_os_word();
  const auto protection = execution_protection_for(os);
  std::string residuals = "[";
  for (const auto& residual : protection.residuals) {
    if (residuals.size() > 1) residuals += ", ";
    residuals += fmt::format("\"{}\"", residual);
  }
  residuals += "]";
  spdlog::info(
      "launch {} execution protection on {}: sealed_jar_inputs={} sealed_runtime={} "
      "owner_independent_transport={} residuals={}",
      supervise::short_id(instance_id), os, protection.sealed_jar_inputs, protection.sealed_runtime,
      protection.owner_independent_transport, residuals);
}

// What admission took: the leased version and the profile chosen.
struct Admitted {
  install::ResolvedVersion leased;
  std::string profile;
};

// Only reads state and returns the first Conflict found. The caller gives back the version lease
// on refusal.
std::expected<void, CoreError> check_preconditions(const owner::OwnerState& state,
                                                   const install::InstallStore& store,
                                                   const ClientContract& contract,
                                                   const VerifiedLaunchBundle& bundle,
                                                   const api::LaunchRequest& params,
                                                   const install::ResolvedVersion& leased) {
  const auto& game = params.game;
  const auto& channel = params.channel;
  if (params.expected_version && *params.expected_version != leased.digest) {
    return std::unexpected(CoreError::conflict(
        fmt::format("expected_version '{}' does not match installed {} for {}/{}",
                    *params.expected_version, leased.digest, game, channel)));
  }
  if (params.expected_generation && *params.expected_generation != leased.generation) {
    return std::unexpected(CoreError::conflict(
        fmt::format("expected_generation {} does not match installed generation {} for {}/{}",
                    *params.expected_generation, leased.generation, game, channel)));
  }
  // Quarantine is judged at the current wall-clock second.
  if (store.is_quarantined(game, channel, leased.digest, static_cast<std::uint64_t>(unix_now()))) {
    return std::unexpected(CoreError::conflict(
        fmt::format("version {} for {}/{} is quarantined (crash loop); refusing launch",
                    leased.digest, game, channel)));
  }
  // The bundle's cap takes precedence over the contract's, and with neither there is no limit.
  // With a cap of 1 and one running record, live is 1 >= 1, so the launch is refused. This
  // launch's own pending entry is not yet counted here.
  const auto cap = bundle.max_instances ? bundle.max_instances : contract.max_instances;
  if (cap) {
    const auto live = live_instances(state, game);
    if (live >= *cap) {
      return std::unexpected(CoreError::conflict(fmt::format(
          "game '{}' allows {} concurrent instance(s); {} already live", game, *cap, live)));
    }
  }
  return {};
}

// Steps that depend on other launches, under one hold of the owner-state lock.
std::expected<Admitted, CoreError> admit(supervise::Supervision& supervision,
                                         const install::InstallStore& store,
                                         const ClientContract& contract,
                                         const VerifiedLaunchBundle& bundle,
                                         const api::LaunchRequest& params, const std::string& id) {
  // The lock stays held while `state` lives, across every step of admission, so two launches of a
  // capped game cannot both pass.
  auto state = supervision.state_locked();
  if (!state) return std::unexpected(state.error());
  auto leased = store.acquire_launch_lease(**state, params.game, params.channel, id);
  if (!leased) return std::unexpected(leased.error());
  const auto refuse = [&](CoreError error) {
    (*state)->release_version_lease(id);
    return std::unexpected(std::move(error));
  };
  if (auto ok = check_preconditions(**state, store, contract, bundle, params, *leased); !ok) {
    return refuse(ok.error());
  }
  auto profile = choose_profile(**state, params.game, params.profile, id);
  if (!profile) return refuse(profile.error());
  if (auto lease = (*state)->acquire_profile_lease({params.game, *profile, id}); !lease) {
    return refuse(lease.error());
  }
  (*state)->pending_launches.insert_or_assign(id, params.game);
  return Admitted{std::move(*leased), std::move(*profile)};
}

// label is the runtime digest or "system-java" and keys the runtime lease. system_java marks the
// opted-in host Java.
struct ResolvedJava {
  std::filesystem::path java;
  std::string label;
  bool system_java = false;
};

std::expected<ResolvedJava, CoreError> resolve_java(supervise::Supervision& supervision,
                                                    const VerifiedLaunchBundle& bundle,
                                                    const std::string& game,
                                                    const net::FetchConfig& fetch) {
  // The host Java is used only in development mode and only when the opt-in variable is exactly
  // "1".
  if (supervision.dev_mode()) {
    const char* opt_in = std::getenv(std::string(runtime::system_java_opt_in_var).c_str());
    if (opt_in && std::string_view(opt_in) == "1") {
      auto java = runtime::resolve_system_java_opted_in(game, system_java_major);
      if (!java) return std::unexpected(java.error());
      return ResolvedJava{std::move(*java), std::string(system_java_label), true};
    }
  }
  const auto runtime_store = supervision.runtime_store();
  if (!runtime_store) return std::unexpected(CoreError::io("runtime root not configured"));
  // No owner-state lock is held here: the runtime store takes it briefly for its gate.
  auto resolution = run_runtime_resolve(*runtime_store, runtime_request_for(bundle), fetch,
                                        supervision.owner_state());
  if (!resolution) return std::unexpected(resolution.error());
  return ResolvedJava{std::move(resolution->java_path), std::move(resolution->digest), false};
}

std::expected<api::LaunchResponse, CoreError> resolve_and_spawn(
    supervise::Supervision& supervision, const ClientContract& contract,
    const VerifiedLaunchBundle& bundle, const api::LaunchRequest& params, const std::string& id,
    std::int64_t started_at, const Admitted& admitted, const LaunchOptions& options) {
  auto java = resolve_java(supervision, bundle, params.game, options.fetch);
  if (!java) return std::unexpected(java.error());
  {
    auto state = supervision.state_locked();
    if (!state) return std::unexpected(state.error());
    (*state)->acquire_runtime_lease({java->label, id});
  }
  SpawnRequest request{params,           id,          started_at,        admitted.profile,
                       java->java,       java->label, java->system_java, options.hooks,
                       options.readiness};
  return verify_spawn_wait(supervision, contract, admitted.leased, bundle, request);
}

}  // namespace

std::expected<std::string, CoreError> new_instance_id() {
  auto uuid = crypto::random_uuid();
  if (!uuid) return std::unexpected(uuid.error());
  return std::string(instance_id_prefix) + *uuid;
}

// For example, one running record, one starting record and one pending launch of the game give 3.
std::size_t live_instances(const owner::OwnerState& state, std::string_view game) {
  const auto records =
      std::count_if(state.instances.begin(), state.instances.end(), [&](const auto& entry) {
        const auto& record = entry.second;
        return record.game == game && (record.status == supervise::starting_status ||
                                       record.status == owner::running_status);
      });
  const auto pending = std::count_if(state.pending_launches.begin(), state.pending_launches.end(),
                                     [&](const auto& entry) { return entry.second == game; });
  return static_cast<std::size_t>(records + pending);
}

std::expected<std::string, CoreError> choose_profile(const owner::OwnerState& state,
                                                     std::string_view game,
                                                     std::string_view profile,
                                                     std::string_view instance_id) {
  // With a recovery barrier up, the requested name is returned even when taken; its lease
  // acquisition then decides.
  if (!state.recovery_barriers.empty() || profile_free(state, game, profile, instance_id)) {
    return std::string(profile);
  }
  // If "main" and "main-2" are taken and "main-3" is free, "main-3" is returned. The break below
  // stops the loop early, since larger n only lengthens the name.
  for (unsigned n = 2; n <= profile_candidates_last; ++n) {
    auto candidate = fmt::format("{}-{}", profile, n);
    // A longer name is no profile id: its next start would refuse it.
    if (candidate.size() > derived_profile_max_bytes) break;
    if (profile_free(state, game, candidate, instance_id)) return candidate;
  }
  return std::unexpected(CoreError::conflict(
      fmt::format("no free isolated profile for game '{}' profile '{}'", game, profile)));
}

std::expected<api::LaunchResponse, CoreError> launch_inner(supervise::Supervision& supervision,
                                                           api::LaunchRequest params,
                                                           const LaunchOptions& options) {
  // Canonicalised first, so leases, reservations and derived names all compare the same spelling.
  auto canonical = canonical_profile_id(params.profile);
  if (!canonical) return std::unexpected(canonical.error());
  params.profile = std::move(*canonical);
  const auto& game = params.game;
  const auto& channel = params.channel;
  auto contract = contract_for_game(game);
  if (!contract) {
    return std::unexpected(CoreError::invalid_argument(
        std::string(launch_command),
        fmt::format("unknown game '{}': expected 'ostrel' or 'bava'", game)));
  }
  auto id = new_instance_id();
  if (!id) return std::unexpected(id.error());
  // Taken before admission, so the start time includes the time spent waiting for the lock and for
  // Java.
  const std::int64_t started_at = unix_now();
  log_execution_protection(*id);

  auto store = supervision.install_store();
  if (!store) return std::unexpected(store.error());
  auto active = store->resolve_active(game, channel);
  if (!active) return std::unexpected(active.error());
  // Authorization is for the digest active at this moment. Admission may lease a different one,
  // which is caught below.
  auto bundle = authorize_launch_bundle(*store, supervision.data_dir(), supervision.dev_mode(),
                                        game, channel, active->digest);
  if (!bundle) return std::unexpected(bundle.error());

  auto admitted = admit(supervision, *store, *contract, *bundle, params, *id);
  if (!admitted) return std::unexpected(admitted.error());
  if (bundle->version != admitted->leased.digest) {
    // Admission succeeded, so its leases and pending entry are given back before refusing.
    supervision.release_all(*id);
    return std::unexpected(CoreError::conflict(
        fmt::format("active generation changed during launch of {}/{}: authorized {} but "
                    "resolved {}",
                    game, channel, bundle->version, admitted->leased.digest)));
  }
  auto launched = resolve_and_spawn(supervision, *contract, *bundle, params, *id, started_at,
                                    *admitted, options);
  // With UnresolvedTermination a client may still be running, so its leases and snapshot are left
  // in place.
  if (!launched && launched.error().kind() != CoreError::Kind::UnresolvedTermination) {
    supervision.release_all(*id);
    remove_snapshot(supervision.data_dir(), *id);
  }
  return launched;
}

}  // namespace launcher::launch
