// "list_games" and "snapshot": the games and channels the daemon offers, and the daemon's whole
// state at one moment with the event position it continues from.

#include <system_error>

#include "catalog/safe_id.hpp"
#include "checker/summary.hpp"
#include "install/layout.hpp"
#include "install/manifest_cache.hpp"
#include "service/default_core_service.hpp"
#include "service/install_tree.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::service {

namespace {

// The error_code overload makes an entry whose type cannot be read count as not a directory
// instead of throwing.
bool is_directory(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
}

// (game, channel) for every channel of the install tree that holds a version or a cached
// manifest; what cannot be listed is skipped.
void add_installed_targets(const std::filesystem::path& install_root,
                           std::vector<checker::Target>& targets) {
  // If the root cannot be opened, ec is already set and nothing is added; an error while advancing
  // ends the scan with what was collected so far.
  std::error_code ec;
  for (std::filesystem::directory_iterator games(install_root, ec), end; !ec && games != end;
       games.increment(ec)) {
    const std::string game = text::utf8_lossy(games->path().filename().native());
    // Non-directories, the launcher's own generations directory and names that are not safe ids
    // are all passed over.
    if (!is_directory(*games) || game == install::launcher_generations_dir_name ||
        !catalog::is_safe_id(game)) {
      continue;
    }
    // Each game gets its own error code, so an unreadable game directory ends only its own channel
    // scan and the outer loop continues.
    std::error_code inner;
    for (std::filesystem::directory_iterator channels(games->path(), inner);
         !inner && channels != end; channels.increment(inner)) {
      const std::string channel = text::utf8_lossy(channels->path().filename().native());
      if (!is_directory(*channels) || !catalog::is_safe_id(channel)) continue;
      // A channel counts when either its versions directory or its manifest cache has an entry; an
      // empty channel directory is ignored.
      if (has_entries(channels->path() / versions_dir_name) ||
          has_entries(channels->path() / install::manifest_cache_dir)) {
        checker::add_target(targets, {game, channel});
      }
    }
  }
}

}  // namespace

Result<api::ListGamesResponse> DefaultCoreService::list_games() {
  // Candidates come from three sources in order: the built-in defaults, then channels recorded in
  // the checker state, then channels found on disk.
  std::vector<checker::Target> candidates = checker::default_targets();
  if (setup_.data_dir) {
    auto state = checker::load_checker_state(*setup_.data_dir);
    // Here an unreadable checker state fails the whole listing, whereas snapshot carries on
    // without it.
    if (!state) return std::unexpected(state.error());
    for (const auto& [key, snapshot] : state->channels) {
      // Keys that target_of_key cannot turn into a target are skipped.
      if (auto target = checker::target_of_key(key)) checker::add_target(candidates, *target);
    }
  }
  if (setup_.install_root) add_installed_targets(*setup_.install_root, candidates);

  api::ListGamesResponse response;
  for (const auto& [game, channel] : candidates) {
    // Targets the service does not offer are dropped without notice.
    if (!offers_target(game, channel)) continue;
    // A linear search groups channels under their game in first-seen order; for example,
    // candidates (a,x), (b,y), (a,z) give a:[x,z] and b:[y].
    auto summary = std::find_if(response.games.begin(), response.games.end(),
                                [&](const api::GameSummary& g) { return g.id == game; });
    if (summary == response.games.end()) {
      // The game id doubles as the display name; the channel list starts empty and is filled just
      // below.
      response.games.push_back(api::GameSummary{game, game, {}});
      summary = std::prev(response.games.end());
    }
    // A channel that appears twice for one game is listed once.
    if (std::find(summary->channels.begin(), summary->channels.end(), channel) ==
        summary->channels.end()) {
      summary->channels.push_back(channel);
    }
  }
  return response;
}

std::vector<api::UpdateSummary> DefaultCoreService::checker_entries(
    const checker::CheckerState& state, const std::vector<checker::Target>& targets) {
  std::vector<api::UpdateSummary> out;
  // Installed state comes from the install store when there is one and the read succeeds;
  // otherwise a default InstalledState is used.
  const auto store = install_store();
  for (const auto& [game, channel] : targets) {
    install::InstalledState installed;
    if (store) {
      if (auto read = store->installed_state(game, channel)) installed = std::move(*read);
    }
    // Checker snapshots are keyed "game/channel"; a missing key yields a default snapshot.
    const auto found = state.channels.find(game + "/" + channel);
    const checker::ChannelSnapshot snapshot =
        found == state.channels.end() ? checker::ChannelSnapshot{} : found->second;
    std::optional<std::uint64_t> last_checked;
    // A last_attempt of zero means no attempt was made, so no last_checked is reported.
    if (snapshot.last_attempt != 0) last_checked = snapshot.last_attempt;
    out.push_back(checker::compose_entry(game, channel, installed, snapshot, last_checked));
  }
  return out;
}

Result<api::SnapshotResponse> DefaultCoreService::snapshot() {
  // Without shared daemon state the answer is an empty snapshot.
  if (!setup_.state) return api::SnapshotResponse::empty();
  api::SnapshotResponse response;
  {
    // Instances, settings, epoch, cursor and recovery barriers are all read under one lock, so
    // they describe the same moment and the cursor matches the rest.
    std::lock_guard lock(setup_.state->mutex);
    const auto& state = setup_.state->state;
    for (const auto& [id, record] : state.instances) {
      response.instances.push_back(
          api::InstanceSummary{record.instance_id, record.game, record.channel, record.profile,
                               record.pid, record.status, record.version_digest, std::nullopt});
    }
    response.settings = state.settings;
    response.epoch = state.epoch();
    response.cursor = state.sequence();
    response.recovery_barrier = state.recovery_barriers;
  }
  // A stable order for the page; the map's own order is arbitrary.
  std::sort(response.instances.begin(), response.instances.end(),
            [](const auto& a, const auto& b) { return a.instance_id < b.instance_id; });
  const auto store = install_store();
  // Update entries need both a data directory and an install store; without either, the response
  // carries no updates.
  if (setup_.data_dir && store) {
    // An unreadable checker state is neither reported nor repaired here.
    auto checker_state = checker::load_checker_state(*setup_.data_dir);
    checker::CheckerState state =
        checker_state ? std::move(*checker_state) : checker::CheckerState{};
    std::vector<checker::Target> targets;
    // known_targets draws on the install root and the checker state; targets the service does not
    // offer are filtered out, as in list_games.
    for (auto& target : checker::known_targets(store->root(), state)) {
      if (offers_target(target.first, target.second)) targets.push_back(std::move(target));
    }
    response.updates = checker_entries(state, targets);
  }
  return response;
}

}  // namespace launcher::service
