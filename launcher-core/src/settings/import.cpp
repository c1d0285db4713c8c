/*
 * Turns an earlier launcher's settings file into this launcher's settings, and merges imported
 * per-game settings into the stored document. A legacy file is read, parsed and mapped from an
 * allowlist of key spellings, with defaults wherever a value is missing, mistyped or out of range.
 * filter_migration_args trims an entry's arguments before it is imported. import_game_settings
 * validates the request and takes the settings store's lock, and import_game_locked then loads,
 * merges through merge_imported_entry and saves while that one lock is held.
 */
#include "settings/import.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

#include "api/decimal.hpp"
#include "api/settings_validation.hpp"
#include "codec/codec.hpp"
#include "settings/file_text.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::settings {
namespace {

using Json = nlohmann::ordered_json;
using api::PerGameSettings;

constexpr std::string_view migrate_command = "migrate_existing";
constexpr std::string_view legacy_game = "ostrel";
// import_game_settings accepts game ids of 1 to 64 bytes; an empty id is refused as well.
constexpr std::size_t max_game_id_bytes = 64;
// Inclusive bounds: a legacy scale of 3.0 is kept, while 3.01 is dropped and leaves the entry with
// no scale.
constexpr double min_scale = 0.5;
constexpr double max_scale = 3.0;
// The channels an import may name; any other channel is refused before the store is locked.
constexpr std::array<std::string_view, 2> known_channels = {"live", "beta"};
// The only client arguments a migration carries over, without their leading dashes.
constexpr std::array<std::string_view, 2> allowed_client_switches = {"disable-telemetry",
                                                                     "safe-mode"};

// The value of the first of `keys` that the object holds, whatever that value is.
const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  // Keys are tried in the order given, and the first one present wins even when its value is
  // unusable: with {"poll_minutes": -1, "pollMinutes": 30}, the -1 is found and rejected, and the
  // default stays.
  for (std::string_view key : keys) {
    if (auto it = object.find(key); it != object.end()) return &*it;
  }
  return nullptr;
}

// A JSON integer from 0 to 2^32 - 1; a number written with a fraction or an exponent is not one.
std::optional<std::uint32_t> as_u32(const Json& value) {
  // Unsigned and signed JSON integers are checked separately: 4294967296 and -1 both give nothing,
  // and 2.0 is stored as a float, so it gives nothing either.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(n);
    }
  }
  return std::nullopt;
}

std::optional<std::string> as_string(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Every element in order; one element that is not a string makes the whole list absent.
std::optional<std::vector<std::string>> as_string_array(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Channels do not count here: an entry that only names channels has nothing to import.
bool sets_an_optional_field(const PerGameSettings& entry) {
  return entry.scale || entry.mode || entry.hw_accel || entry.jvm_args || entry.client_args;
}

std::string joined_lines(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, "\n"));
}

CoreError refuse(std::string message) {
  return CoreError::invalid_argument(std::string(migrate_command), std::move(message));
}

}  // namespace

// Failures come in a fixed order: NotFound when stat fails, Io when the file cannot be read or is
// not UTF-8, Serialization when it does not parse, and InvalidArgument when the top level is not
// an object. Any object then maps without further failure.
std::expected<api::LauncherSettings, CoreError> import_legacy_settings(
    const std::filesystem::path& path) {
  if (!has_metadata(path)) {
    return std::unexpected(CoreError::not_found("file", text::utf8_lossy(path.native())));
  }
  auto text = read_file_text(path);
  if (!text) return std::unexpected(text.error());
  auto value = codec::from_text<Json>(*text);
  if (!value) return std::unexpected(CoreError::serialization(value.error().text()));
  if (!value->is_object()) {
    return std::unexpected(CoreError::invalid_argument("import_legacy_settings",
                                                       "Legacy settings must be a JSON object"));
  }
  return map_allowlisted_settings_object(*value, legacy_game);
}

// Never fails: global fields start from the defaults and keep them when a value has the wrong type
// or fails its validator, while per-game fields stay absent in that case. The game's entry is
// always written, even when no optional field was found.
api::LauncherSettings map_allowlisted_settings_object(const Json& object, std::string_view game) {
  api::LauncherSettings settings = api::default_settings();
  if (const Json* v = first_present(object, {"poll_minutes", "pollMinutes"})) {
    if (auto minutes = as_u32(*v); minutes && api::validate_poll_minutes(*minutes)) {
      settings.poll_minutes = *minutes;
    }
  }
  if (const Json* v = first_present(object, {"download_bandwidth_limit_kbps",
                                             "downloadBandwidthLimitKbps", "bandwidthLimit"})) {
    if (auto kbps = as_u32(*v); kbps && api::validate_bandwidth_limit_kbps(*kbps)) {
      settings.download_bandwidth_limit_kbps = *kbps;
    }
  }
  // Only a JSON boolean counts; a string "true" or the number 1 leaves the default in place.
  if (const Json* v = first_present(object, {"tray_on_close", "trayOnClose"});
      v && v->is_boolean()) {
    settings.tray_on_close = v->get<bool>();
  }

  PerGameSettings entry;
  entry.channels = channels_for_imported_game(game);
  // is_number admits integers, so a legacy scale of 2 becomes 2.0.
  if (const Json* v = first_present(object, {"scale"}); v && v->is_number()) {
    const double scale = v->get<double>();
    if (scale >= min_scale && scale <= max_scale) entry.scale = scale;
  }
  entry.mode = as_string(first_present(object, {"mode"}));
  entry.hw_accel = as_string(first_present(object, {"hwAccel", "hw_accel"}));
  entry.jvm_args = as_string_array(first_present(object, {"jvmArgs", "jvm_args"}));
  entry.client_args = as_string_array(first_present(object, {"clientArgs", "client_args"}));
  settings.per_game.insert_or_assign(std::string(game), std::move(entry));
  return settings;
}

std::vector<std::string> channels_for_imported_game(std::string_view game) {
  // The legacy game is imported into both channels; any other game is imported into live only.
  if (game == legacy_game) return {"live", "beta"};
  return {"live"};
}

// Client arguments keep only a single- or double-dash switch from the allowlist that has no '=':
// ["--safe-mode", "-disable-telemetry", "--safe-mode=1", "nogui"] keeps the first two and drops
// the other two. Duplicates are kept. If nothing survives, the field becomes absent rather than an
// empty list. Every JVM argument is dropped and counted.
MigrationArgCounts filter_migration_args(PerGameSettings& entry) {
  MigrationArgCounts counts;
  if (auto client = std::exchange(entry.client_args, std::nullopt)) {
    std::vector<std::string> kept;
    for (auto& argument : *client) {
      std::string_view rest = argument;
      if (rest.starts_with("--")) {
        rest.remove_prefix(2);
      } else if (rest.starts_with("-")) {
        rest.remove_prefix(1);
      } else {
        ++counts.client_dropped;
        continue;
      }
      const bool allowed = rest.find('=') == std::string_view::npos &&
                           std::find(allowed_client_switches.begin(), allowed_client_switches.end(),
                                     rest) != allowed_client_switches.end();
      if (allowed) {
        kept.push_back(std::move(argument));
      } else {
        ++counts.client_dropped;
      }
    }
    counts.client_kept = kept.size();
    if (!kept.empty()) entry.client_args = std::move(kept);
  }
  if (auto jvm = std::exchange(entry.jvm_args, std::nullopt)) counts.jvm_dropped = jvm->size();
  return counts;
}

std::expected<GameSettingsImport, CoreError> import_game_settings(const SettingsStore& store,
                                                                  std::string_view game,
                                                                  std::string_view channel,
                                                                  const PerGameSettings& entry) {
  // Checks run before the lock in this order: game id length, known channel, then the entry's own
  // validation; each failure is a migrate_existing InvalidArgument.
  if (game.empty() || game.size() > max_game_id_bytes) {
    return std::unexpected(refuse("import game must name a game"));
  }
  if (std::find(known_channels.begin(), known_channels.end(), channel) == known_channels.end()) {
    return std::unexpected(
        refuse(fmt::format("import channel '{}' is not a known channel", channel)));
  }
  if (!entry.validate(game)) {
    return std::unexpected(refuse(fmt::format("import entry for '{}' is invalid", game)));
  }
  // An entry with no optional field answers nothing-to-import without locking or reading the
  // store.
  if (!sets_an_optional_field(entry)) return GameSettingsImport{ImportNothingToImport{}, {}};
  auto held = store.lock();
  if (!held) return std::unexpected(held.error());
  return import_game_locked(store, *held, game, channel, entry);
}

// The caller must hold `held` on this store. A conflict is a normal result carrying an
// ImportRefused with its message, not an error; a merged entry that fails validation is an error.
// When the merge changes nothing, nothing is saved and no key is reported; otherwise the document
// is saved and "per_game" is reported as updated.
std::expected<GameSettingsImport, CoreError> import_game_locked(const SettingsStore& store,
                                                                const SettingsLock& held,
                                                                std::string_view game,
                                                                std::string_view channel,
                                                                const PerGameSettings& entry) {
  api::LauncherSettings settings = store.load_inner(&held).settings;
  const auto stored = settings.per_game.find(std::string(game));
  auto merged = merge_imported_entry(stored == settings.per_game.end() ? nullptr : &stored->second,
                                     game, channel, entry);
  if (!merged) return GameSettingsImport{ImportRefused{std::move(merged.error())}, {}};
  if (!merged->entry.validate(game)) {
    return std::unexpected(refuse(fmt::format("merged entry for '{}' is invalid", game)));
  }
  if (!merged->changed) return GameSettingsImport{ImportApplied{}, {}};
  settings.per_game.insert_or_assign(std::string(game), std::move(merged->entry));
  if (auto saved = store.save_locked(settings, held); !saved) {
    return std::unexpected(saved.error());
  }
  return GameSettingsImport{ImportApplied{std::move(merged->newly_set)}, {"per_game"}};
}

// Starts from the stored entry, or a fresh one if there is none, and an imported field fills only
// a field that is absent. An equal value is neither a conflict nor newly set, while a different
// value is a conflict, and any conflict refuses the whole merge before the channel is added.
// Example: stored scale 1 and mode "a", merged with imported scale 1.0, mode "b" and hw_accel "x",
// conflicts on mode alone and sets nothing.
std::expected<MergedEntry, std::string> merge_imported_entry(const PerGameSettings* stored,
                                                             std::string_view game,
                                                             std::string_view channel,
                                                             const PerGameSettings& imported) {
  MergedEntry out;
  if (stored != nullptr) out.entry = *stored;
  PerGameSettings& base = out.entry;

  // Each optional field once, in the order newly set fields are listed.
  std::vector<std::string> conflicts;
  // member is a pointer to one optional field of PerGameSettings, so one lambda serves all five
  // fields.
  auto merge_field = [&](std::string_view name, auto member, auto same) {
    auto& mine = base.*member;
    const auto& theirs = imported.*member;
    if (!theirs) return;
    if (mine) {
      if (!same(*mine, *theirs)) conflicts.emplace_back(name);
      return;
    }
    mine = theirs;
    out.newly_set.emplace_back(name);
  };
  auto same_text = [](const std::string& a, const std::string& b) { return a == b; };
  auto same_list = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return joined_lines(a) == joined_lines(b);
  };
  // Numbers compare by their shortest decimal text, so that 1 and 1.0 are equal.
  auto same_number = [](double a, double b) {
    return api::plain_decimal(a) == api::plain_decimal(b);
  };
  merge_field("scale", &PerGameSettings::scale, same_number);
  merge_field("mode", &PerGameSettings::mode, same_text);
  merge_field("hw_accel", &PerGameSettings::hw_accel, same_text);
  merge_field("jvm_args", &PerGameSettings::jvm_args, same_list);
  merge_field("client_args", &PerGameSettings::client_args, same_list);

  if (!conflicts.empty()) {
    // Sorted, so the message lists the names alphabetically, for example "hw_accel, mode", rather
    // than in merge order.
    std::sort(conflicts.begin(), conflicts.end());
    return std::unexpected(fmt::format(
        "settings conflict for {}/{}: {} already set by another source; not overwriting", game,
        channel, fmt::join(conflicts, ", ")));
  }

  bool channel_added = false;
  if (std::find(base.channels.begin(), base.channels.end(), channel) == base.channels.end()) {
    base.channels.emplace_back(channel);
    // The list stays sorted: ["live"] plus beta becomes ["beta", "live"], and a channel already
    // present adds nothing.
    std::sort(base.channels.begin(), base.channels.end());
    channel_added = true;
  }
  // A merge that only adds a channel still counts as a change and is saved.
  out.changed = !out.newly_set.empty() || channel_added;
  return out;
}

}  // namespace launcher::settings
