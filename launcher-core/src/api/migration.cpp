/*
 * Implements the fold of per-source migration responses: merge adds the counters, moves the list
 * entries across, and clears the fields that describe a single source. The codec for the request
 * and response is instantiated here.
 */
#include "api/migration.hpp"

#include <iterator>
#include <utility>

namespace launcher::api {
namespace {

// Moves each element of from onto the end of to; from keeps its length, but its elements are left
// moved-from.
template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

void MigrateExistingResponse::merge(MigrateExistingResponse other) {
  // Unsigned arithmetic wraps, as the fold of counters is specified to.
  adoptable_files += other.adoptable_files;
  bytes_saved += other.bytes_saved;
  attempts += other.attempts;
  append(migrated, std::move(other.migrated));
  append(adopted, std::move(other.adopted));
  append(fetched, std::move(other.fetched));
  append(missing, std::move(other.missing));
  append(fetch_log, std::move(other.fetch_log));
  append(settings_results, std::move(other.settings_results));
  already_migrated = already_migrated && other.already_migrated;
  reverified = reverified && other.reverified;
  // A merged answer spans several sources, so the game, channel, destination and settings step of
  // one source no longer apply.
  game.clear();
  channel.clear();
  destination_digest.reset();
  destination_generation.reset();
  settings.reset();
}

}  // namespace launcher::api

LAUNCHER_CODEC_INSTANTIATE(launcher::api::MigrateExistingRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::MigrateExistingResponse);
