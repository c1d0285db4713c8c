/*
 * Implements the owner state's lease, reservation and adoption operations as plain map updates,
 * run with LockedOwnerState's mutex held. Profile acquisition checks three refusals in a fixed
 * order: another instance's lease on the same pair, any recovery barrier, then a quarantine
 * reservation. Runtime protection combines reservations, barriers and runtime leases. Adoption
 * turns handed-over game processes into running instance records, unless an existing record
 * already matches the process's identity.
 */
#include "owner/state.hpp"

#include <fmt/format.h>

#include "crypto/uuid.hpp"

namespace launcher::owner {
namespace {

constexpr std::string_view adopted_template = "adopted-{}-{}";

// {"a","b"} gives "a; b"; an empty list gives an empty string.
std::string join_barriers(const std::vector<std::string>& barriers) {
  std::string out;
  for (const auto& b : barriers) {
    if (!out.empty()) out += "; ";
    out += b;
  }
  return out;
}

}  // namespace

std::expected<OwnerState, CoreError> OwnerState::create() {
  auto epoch = crypto::random_uuid();
  if (!epoch) return std::unexpected(epoch.error());
  return OwnerState(std::move(*epoch));
}

std::expected<void, CoreError> OwnerState::acquire_profile_lease(ProfileLeaseRecord lease) {
  for (const auto& [holder, held] : profile_leases) {
    // The same instance acquiring again is no conflict: insert_or_assign below replaces its old
    // lease. This check comes first, so the refusal names the holder even while barriers are up.
    if (held.game == lease.game && held.profile == lease.profile && holder != lease.instance_id) {
      return std::unexpected(CoreError::conflict(
          fmt::format("profile writer lease already held for game '{}' profile '{}' by instance "
                      "'{}'",
                      lease.game, lease.profile, holder)));
    }
  }
  if (!recovery_barriers.empty()) {
    return std::unexpected(CoreError::conflict(fmt::format(
        "profile acquisition refused: recovery-required ({})", join_barriers(recovery_barriers))));
  }
  if (auto it = reserved_profiles.find({lease.game, lease.profile});
      it != reserved_profiles.end()) {
    return std::unexpected(CoreError::conflict(
        fmt::format("profile '{}' of game '{}' is reserved by quarantined instance '{}'",
                    lease.profile, lease.game, it->second)));
  }
  // The id is copied before the lease is moved, because the key comes from the moved value.
  auto id = lease.instance_id;
  profile_leases.insert_or_assign(std::move(id), std::move(lease));
  return {};
}

bool OwnerState::release_profile_lease(const std::string& instance_id) {
  return profile_leases.erase(instance_id) > 0;
}

void OwnerState::acquire_runtime_lease(RuntimeLeaseRecord lease) {
  auto id = lease.instance_id;
  runtime_leases.insert_or_assign(std::move(id), std::move(lease));
}

bool OwnerState::release_runtime_lease(const std::string& instance_id) {
  return runtime_leases.erase(instance_id) > 0;
}

void OwnerState::acquire_version_lease(VersionLeaseRecord lease) {
  auto id = lease.instance_id;
  version_leases.insert_or_assign(std::move(id), std::move(lease));
}

bool OwnerState::release_version_lease(const std::string& instance_id) {
  return version_leases.erase(instance_id) > 0;
}

// reserve_quarantined never stores an empty digest, so the reservation lookup is skipped for one.
// An empty digest is still compared against runtime leases.
bool OwnerState::is_runtime_protected(const std::string& runtime_digest) const {
  if (!runtime_digest.empty() && reserved_runtimes.contains(runtime_digest)) return true;
  // Any barrier protects every runtime, whatever its digest.
  if (!recovery_barriers.empty()) return true;
  for (const auto& [holder, lease] : runtime_leases) {
    if (lease.runtime_digest == runtime_digest) return true;
  }
  return false;
}

// insert_or_assign lets a later quarantined instance take over a reservation key.
// unreserve_instance for the earlier id then leaves that key alone.
void OwnerState::reserve_quarantined(const InstanceRecord& record) {
  if (!record.profile.empty()) {
    reserved_profiles.insert_or_assign({record.game, record.profile}, record.instance_id);
  }
  if (!record.version_digest.empty()) {
    reserved_versions.insert_or_assign(record.version_digest, record.instance_id);
  }
  if (!record.runtime_digest.empty()) {
    reserved_runtimes.insert_or_assign(record.runtime_digest, record.instance_id);
  }
}

void OwnerState::unreserve_instance(const std::string& instance_id) {
  // Reservation maps are keyed by resource, so removing by holder scans each map by value.
  std::erase_if(reserved_profiles, [&](const auto& entry) { return entry.second == instance_id; });
  std::erase_if(reserved_versions, [&](const auto& entry) { return entry.second == instance_id; });
  std::erase_if(reserved_runtimes, [&](const auto& entry) { return entry.second == instance_id; });
}

void OwnerState::adopt_game_processes(
    const std::vector<selfupdate::SupervisedGameProcess>& children) {
  for (const auto& child : children) {
    bool supervised = false;
    for (const auto& [id, record] : instances) {
      // A match needs both optional fields present and equal. A record lacking either never
      // matches, and a new record is written under "adopted-{game}-{pid}", replacing any record
      // already under that id.
      if (record.pid == child.pid && record.process_start_time_nanos &&
          *record.process_start_time_nanos == child.process_start_time_nanos &&
          record.boot_identity && *record.boot_identity == child.boot_identity) {
        supervised = true;
        break;
      }
    }
    if (supervised) continue;
    // Division truncates: 5'250'000'000 ns gives 5 seconds.
    const std::uint64_t start_seconds = child.process_start_time_nanos / 1'000'000'000u;
    InstanceRecord record;
    // The template is a string_view constant, so fmt::runtime skips the compile-time format check.
    // Game x with pid 4242 yields "adopted-x-4242".
    record.instance_id = fmt::format(fmt::runtime(adopted_template), child.game, child.pid);
    record.pid = child.pid;
    record.game = child.game;
    record.channel = child.channel;
    record.profile = child.profile;
    record.started_at = static_cast<std::int64_t>(start_seconds);
    record.process_start_time = start_seconds;
    record.process_start_time_nanos = child.process_start_time_nanos;
    record.boot_identity = child.boot_identity;
    record.status = running_status;
    auto id = record.instance_id;
    instances.insert_or_assign(std::move(id), std::move(record));
  }
}

}  // namespace launcher::owner
