// The player's per-game settings, their map keyed by game id, and the rollout ring.
//
// Plain values: any thread may read, write or validate its own. Stable: the keys, the two ring
// names and every message of the map reader and of `PerGameSettings::validate` reach the page
// and the settings document.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "error.hpp"

namespace launcher::api {

// The rollout ring that update checks apply; written "stable" or "early".
enum class RolloutEnrollment : std::uint8_t { stable, early };

// The settings of one game's client. Read only through `PerGameSettingsMap`, which checks every
// entry's shape and validity first.
struct PerGameSettings {
  std::vector<std::string> channels;  // "live", "beta"
  std::optional<double> scale;        // display scale, 0.5 to 3
  std::optional<std::string> mode;
  std::optional<std::string> hw_accel;
  std::optional<std::vector<std::string>> jvm_args;     // empty list is distinct from absent
  std::optional<std::vector<std::string>> client_args;  // empty list is distinct from absent

  // The entry rules, in order: at least one channel; each channel "live" or "beta" and not
  // repeated; scale within 0.5..3; mode and hw_accel not empty. The first failure is
  // `InvalidArgument` for "set_settings"; `game_id` fills the message's path.
  std::expected<void, CoreError> validate(std::string_view game_id) const;

  friend bool operator==(const PerGameSettings&, const PerGameSettings&) = default;
};

// Game id to entry. Any text is a key; entries are visited and written in key order, and nothing
// may depend on that order.
class PerGameSettingsMap : public std::map<std::string, PerGameSettings> {
 public:
  using map::map;
};

namespace detail {
// The map reader's checks of one entry, given as a JSON value: its shape, the typed read and the
// entry validation. Returns the entry or the reading error's message.
std::expected<PerGameSettings, std::string> read_per_game_entry(const std::string& game_id,
                                                                const nlohmann::ordered_json& v);
}  // namespace detail

}  // namespace launcher::api

namespace launcher::codec {

// Only a string names a ring; anything else expects "a string".
template <>
struct Codec<api::RolloutEnrollment> {
  template <class S>
  static ReadResult<api::RolloutEnrollment> read(S& src) {
    auto text = Codec<std::string>::read(src);
    if (!text) return std::unexpected(text.error());
    if (*text == "stable") return api::RolloutEnrollment::stable;
    if (*text == "early") return api::RolloutEnrollment::early;
    return std::unexpected(
        src.error("unknown rollout_enrollment '" + *text + "', expected 'stable' or 'early'"));
  }
  template <class K>
  static void write(K& sink, api::RolloutEnrollment value) {
    sink.string(value == api::RolloutEnrollment::early ? "early" : "stable");
  }
};

template <>
struct RecordTraits<api::PerGameSettings> {
  using R = api::PerGameSettings;
  static constexpr std::string_view name = "PerGameSettings";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("channels", &R::channels),
      field("scale", &R::scale).default_absent().omit_absent(),
      field("mode", &R::mode).default_absent().omit_absent(),
      field("hw_accel", &R::hw_accel).default_absent().omit_absent(),
      field("jvm_args", &R::jvm_args).default_absent().omit_absent(),
      field("client_args", &R::client_args).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::PerGameSettings);

// A JSON object of game id to entry. The object is taken whole first (a repeated game id keeps
// its last entry), then each entry is checked, read and validated; the first failure ends the
// read with a message that names the entry's path ("per_game.{game}...").
template <>
struct Codec<api::PerGameSettingsMap> {
  template <class S>
  static ReadResult<api::PerGameSettingsMap> read(S& src) {
    auto token = src.peek();
    if (!token) return std::unexpected(token.error());
    if (*token != Token::object) return std::unexpected(src.invalid_type(msg::expect_map));
    auto whole = src.read_json_value();
    if (!whole) return std::unexpected(whole.error());
    api::PerGameSettingsMap out;
    for (const auto& [game_id, entry] : whole->items()) {
      auto settings = api::detail::read_per_game_entry(game_id, entry);
      if (!settings) return std::unexpected(src.error(std::move(settings.error())));
      out.insert_or_assign(game_id, std::move(*settings));
    }
    return out;
  }
  template <class K>
  static void write(K& sink, const api::PerGameSettingsMap& entries) {
    sink.begin_object();
    for (const auto& [game_id, settings] : entries) {
      sink.key(game_id);
      Codec<api::PerGameSettings>::write(sink, settings);
    }
    sink.end_object();
  }
};

}  // namespace launcher::codec
