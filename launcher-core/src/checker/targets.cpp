/*
 * Builds the list of (game, channel) pairs that update checks cover. Explicit request arguments
 * lead straight to fixed pairs. Otherwise known_targets merges the defaults, the checker state's
 * channel keys and the install root's two-level directory tree, deduplicating through add_target
 * so that pairs from earlier sources keep their position.
 */
#include "checker/targets.hpp"

#include <algorithm>
#include <system_error>

#include "catalog/safe_id.hpp"
#include "install/layout.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::checker {

std::vector<Target> default_targets() {
  return {{"ostrel", "live"}, {"ostrel", "beta"}, {"bava", "live"}};
}

void add_target(std::vector<Target>& targets, Target target) {
  // A linear search keeps first-seen order; each insertion scans the whole list so far.
  if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
    targets.push_back(std::move(target));
  }
}

std::optional<Target> target_of_key(std::string_view key) {
  // Splits at the first slash, so for "g/c/x" the channel part is "c/x", which must itself pass
  // is_safe_id.
  const auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto game = key.substr(0, slash);
  const auto channel = key.substr(slash + 1);
  if (!catalog::is_safe_id(game) || !catalog::is_safe_id(channel)) return std::nullopt;
  return Target{std::string(game), std::string(channel)};
}

std::vector<Target> known_targets(const std::filesystem::path& install_root,
                                  const CheckerState& state) {
  std::vector<Target> targets = default_targets();
  for (const auto& [key, snapshot] : state.channels) {
    if (auto target = target_of_key(key)) add_target(targets, std::move(*target));
  }
  std::error_code ec;
  // A listing error ends the loop without failing; a root that cannot be opened adds no pairs. The
  // default-constructed end also serves as the end for the inner iterator.
  for (std::filesystem::directory_iterator games(install_root, ec), end; !ec && games != end;
       games.increment(ec)) {
    const std::string game = text::utf8_lossy(games->path().filename().native());
    // The launcher's own builds share the install root; they are not a game to check.
    if (!catalog::is_safe_id(game) || game == install::launcher_generations_dir_name) continue;
    std::error_code inner;
    // A game directory whose listing fails contributes nothing, and the outer listing goes on.
    for (std::filesystem::directory_iterator channels(games->path(), inner);
         !inner && channels != end; channels.increment(inner)) {
      const std::string channel = text::utf8_lossy(channels->path().filename().native());
      if (catalog::is_safe_id(channel)) add_target(targets, {game, channel});
    }
  }
  return targets;
}

std::expected<std::vector<Target>, CoreError> resolve_targets(
    const std::optional<std::string>& game, const std::optional<std::string>& channel,
    const std::filesystem::path& install_root, const CheckerState& state) {
  const auto refuse = [](std::string_view what) {
    return std::unexpected(
        CoreError::invalid_argument("check_updates", std::string(what) + " is not a safe id"));
  };
  if (game && !catalog::is_safe_id(*game)) return refuse("game");
  if (channel && !catalog::is_safe_id(*channel)) return refuse("channel");
  // These fixed pairs are returned without consulting the install root or the state.
  if (game && channel) return std::vector<Target>{{*game, *channel}};
  if (game) return std::vector<Target>{{*game, "live"}, {*game, "beta"}};
  if (channel) return std::vector<Target>{{"ostrel", *channel}, {"bava", *channel}};
  return known_targets(install_root, state);
}

}  // namespace launcher::checker
