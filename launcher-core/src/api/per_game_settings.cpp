/*
 * Reads one per-game settings entry from raw JSON in three stages. check_shape refuses unknown
 * keys and values of the wrong JSON kind, the codec then reads the entry into PerGameSettings, and
 * validate applies the value rules. Shape failures are plain strings that name the JSON path.
 * Validate failures are InvalidArgument errors for the settings command. read_per_game_entry turns
 * both kinds into the single message string that the map reader wraps.
 */
#include "api/per_game_settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "api/decimal.hpp"

namespace launcher::api {
namespace {

// The command named in every error that validate returns.
constexpr std::string_view kCommand = "set_settings";
// The only channel ids that validate accepts, listed in this order in the unknown-channel message.
constexpr std::array<std::string_view, 2> kChannels = {"live", "beta"};
// These bounds are inclusive, and both the shape message and the validate message print them
// through plain_decimal.
constexpr double kScaleMin = 0.5;
constexpr double kScaleMax = 3.0;
// Any other key fails check_shape before the typed read, and the message lists these keys joined
// with ", ".
constexpr std::array<std::string_view, 6> kEntryKeys = {"channels", "scale",    "mode",
                                                        "hw_accel", "jvm_args", "client_args"};

CoreError refuse(std::string message) {
  return CoreError::invalid_argument(std::string(kCommand), std::move(message));
}

// Also true for an empty array, and false for null or any other non-array.
bool is_string_array(const nlohmann::ordered_json& v) {
  return v.is_array() &&
         std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); });
}

// The shape of one entry, before any typed reading.
std::expected<void, std::string> check_shape(const std::string& game,
                                             const nlohmann::ordered_json& v) {
  // Null and arrays fail here, so every later find runs on an object.
  if (!v.is_object())
    return std::unexpected(
        fmt::format("per_game.{}: expected an object with a 'channels' array", game));
  // ordered_json keeps the entry's own key order, so the first unknown key in the text is the one
  // reported.
  for (const auto& [key, unused] : v.items()) {
    if (std::find(kEntryKeys.begin(), kEntryKeys.end(), key) == kEntryKeys.end()) {
      return std::unexpected(fmt::format("per_game.{}: unknown field `{}`, expected one of {}",
                                         game, key, fmt::join(kEntryKeys, ", ")));
    }
  }
  const auto channels = v.find("channels");
  if (channels == v.end()) {
    return std::unexpected(fmt::format("per_game.{}: missing required field 'channels'", game));
  }
  if (!channels->is_array()) {
    return std::unexpected(
        fmt::format("per_game.{}.channels: expected an array of channel ids", game));
  }
  // The index goes into the path, e.g. channels[2]. An empty array passes here and is refused
  // later by validate.
  for (std::size_t i = 0; i < channels->size(); ++i) {
    if (!(*channels)[i].is_string()) {
      return std::unexpected(
          fmt::format("per_game.{}.channels[{}]: expected a channel id string", game, i));
    }
  }
  // Only the JSON kind is checked here, and the range is left to validate. An explicit null is not
  // a number, so it fails too.
  if (const auto scale = v.find("scale"); scale != v.end() && !scale->is_number()) {
    return std::unexpected(fmt::format("per_game.{}.scale: expected a number between {} and {}",
                                       game, plain_decimal(kScaleMin), plain_decimal(kScaleMax)));
  }
  // Checks mode first, then hw_accel. A null value fails because it is not a string. An empty
  // string passes here and is refused by validate.
  for (std::string_view key : {"mode", "hw_accel"}) {
    if (const auto text = v.find(key); text != v.end() && !text->is_string()) {
      return std::unexpected(fmt::format("per_game.{}.{}: expected a string", game, key));
    }
  }
  for (std::string_view key : {"jvm_args", "client_args"}) {
    if (const auto list = v.find(key); list != v.end() && !is_string_array(*list)) {
      return std::unexpected(
          fmt::format("per_game.{}.{}: expected an array of strings", game, key));
    }
  }
  return {};
}

}  // namespace

// Runs the checks in a fixed order and returns the first failure only.
std::expected<void, CoreError> PerGameSettings::validate(std::string_view game_id) const {
  if (channels.empty()) {
    return std::unexpected(
        refuse(fmt::format("per_game.{}.channels must list at least one channel id", game_id)));
  }
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const auto& channel = channels[i];
    if (std::find(kChannels.begin(), kChannels.end(), channel) == kChannels.end()) {
      return std::unexpected(refuse(
          fmt::format("per_game.{}.channels: unknown channel '{}' (expected one of [\"{}\"])",
                      game_id, channel, fmt::join(kChannels, "\", \""))));
    }
    // Searches only the channels before index i, so the later copy is reported. For example,
    // ["live","beta","live"] fails at i=2. The unknown-channel check runs first, so ["x","x"]
    // reports unknown 'x'.
    if (std::find(channels.begin(), channels.begin() + static_cast<std::ptrdiff_t>(i), channel) !=
        channels.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(
          refuse(fmt::format("per_game.{}.channels: duplicate channel '{}'", game_id, channel)));
    }
  }
  // Written so that NaN fails too.
  if (scale && !(*scale >= kScaleMin && *scale <= kScaleMax)) {
    return std::unexpected(refuse(fmt::format("per_game.{}.scale must be between {} and {}, got {}",
                                              game_id, plain_decimal(kScaleMin),
                                              plain_decimal(kScaleMax), plain_decimal(*scale))));
  }
  // An absent mode passes; only a present empty string is refused.
  if (mode && mode->empty()) {
    return std::unexpected(
        refuse(fmt::format("per_game.{}.mode must be a non-empty string", game_id)));
  }
  if (hw_accel && hw_accel->empty()) {
    return std::unexpected(
        refuse(fmt::format("per_game.{}.hw_accel must be a non-empty string", game_id)));
  }
  return {};
}

namespace detail {

std::expected<PerGameSettings, std::string> read_per_game_entry(const std::string& game_id,
                                                                const nlohmann::ordered_json& v) {
  // Shape runs first, so the codec only sees known keys whose values have the right kinds.
  if (auto shape = check_shape(game_id, v); !shape) return std::unexpected(shape.error());
  auto settings = codec::from_value<PerGameSettings>(v);
  // The codec's error is prefixed with the entry path, e.g. "per_game.g: ...".
  if (!settings)
    return std::unexpected(fmt::format("per_game.{}: {}", game_id, settings.error().text()));
  // Validate's message already contains the path, so it is passed on unchanged and the error kind
  // is dropped.
  if (auto valid = settings->validate(game_id); !valid)
    return std::unexpected(valid.error().message());
  return std::move(*settings);
}

}  // namespace detail
}  // namespace launcher::api

LAUNCHER_CODEC_INSTANTIATE(launcher::api::PerGameSettings);
