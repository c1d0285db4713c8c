// The games and channels that update checks cover.
//
// Reads the install root's directory listing; never fails (what cannot be listed adds nothing).
// Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checker/state.hpp"
#include "error.hpp"

namespace launcher::checker {

using Target = std::pair<std::string, std::string>;  // (game, channel)

// ("ostrel", "live"), ("ostrel", "beta"), ("bava", "live"), in this order.
std::vector<Target> default_targets();

// Splits a channel map key at its first "/" into (game, channel) when both parts are safe ids.
std::optional<Target> target_of_key(std::string_view key);

// The defaults, then the safe pairs of the state's keys in key order, then (game, channel) for
// every safe-id directory below a safe-id directory of `install_root` (other than the launcher's
// generations), in listing order; each pair once, where it first appears.
std::vector<Target> known_targets(const std::filesystem::path& install_root,
                                  const CheckerState& state);

// The targets of a request: neither given, `known_targets`; only a channel, both games on it; only
// a game, its "live" and "beta"; both, that one pair. A game or channel that is not a safe id is
// `InvalidArgument` {"check_updates", "game is not a safe id" | "channel is not a safe id"}, the
// game tested first; neither need be a known game or channel.
std::expected<std::vector<Target>, CoreError> resolve_targets(
    const std::optional<std::string>& game, const std::optional<std::string>& channel,
    const std::filesystem::path& install_root, const CheckerState& state);

// Appends `target` unless an equal pair is already in `targets`.
void add_target(std::vector<Target>& targets, Target target);

}  // namespace launcher::checker
