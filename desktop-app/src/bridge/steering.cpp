/*
 * Reads the development fixture variables once into a `DevFixtureSteering` and fills empty fixture
 * fields of update-check, news and install requests from it. `build_steering` reads each variable
 * through `steering_var`, from the given lookup or the process environment, and validates the key
 * pair. The apply functions look on disk only for the per-game fixture file and the "overlay"
 * directory; the signature path beside each fixture is built without being checked.
 */
#include "bridge/steering.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "api/install.hpp"
#include "api/news_fetch.hpp"
#include "api/updates.hpp"
#include "codec/utf8.hpp"
#include "text/utf8_lossy.hpp"
#include "text/white_space.hpp"

namespace launcher::app::bridge {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> process_env(const char* name) {
  // `getenv`'s pointer is copied at once into an owned string.
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string path_text(const fs::path& path) {
  // Non-UTF-8 bytes in the path are replaced, so the fixture records always hold UTF-8 text.
  return text::utf8_lossy(path.native());
}

// The fixture file of `game` ("{game}{suffix}" in the steering directory), when it is a regular
// file; links are followed and any failure counts as absent.
std::optional<fs::path> fixture_file(const std::string& dir, const std::string& game,
                                     std::string_view suffix) {
  // For directory "/fx", game "alpha" and suffix "-feed.json" this is "/fx/alpha-feed.json".
  fs::path file = fs::path(dir) / fmt::format("{}{}", game, suffix);
  std::error_code ec;
  // The error_code overload never throws; a missing file, a directory or an unreadable path all
  // count as absent.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::optional<std::string> overlay_dir(const std::string& dir) {
  const fs::path overlay = fs::path(dir) / "overlay";
  std::error_code ec;
  // Absence and any failure give no overlay, not an error.
  if (!fs::is_directory(overlay, ec)) return std::nullopt;
  return path_text(overlay);
}

}  // namespace

std::optional<std::string> steering_var(const EnvLookup& lookup, const char* name) {
  // An empty lookup function falls back to the real process environment.
  auto value = lookup ? lookup(name) : process_env(name);
  // A value that is not valid UTF-8 counts as unset rather than as an error.
  if (!value || !codec::is_valid_utf8(*value)) return std::nullopt;
  const auto trimmed = text::trim_white_space(*value);
  // A value of only white space, such as "   ", counts as unset.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::optional<DevFixtureSteering>, CoreError> build_steering(
    bool dev_mode, const EnvLookup& lookup) {
  if (!dev_mode) return std::nullopt;
  DevFixtureSteering steering{
      steering_var(lookup, fixture_origin_env),
      steering_var(lookup, fixture_key_id_env),
      steering_var(lookup, fixture_public_key_env),
      steering_var(lookup, fixture_dir_env),
  };
  // Checked before the origin/dir test, so a lone key id fails start-up even when neither origin
  // nor directory is set.
  if (steering.key_id.has_value() != steering.public_key.has_value()) {
    return std::unexpected(CoreError::invalid_argument(
        "startup", fmt::format("{} and {} must be set together or not at all", fixture_key_id_env,
                               fixture_public_key_env)));
  }
  if (!steering.origin && !steering.dir) return std::nullopt;
  return steering;
}

void apply_check_steering(api::CheckUpdatesRequest& request, const DevFixtureSteering& steering) {
  // Only an origin is needed; key id and public key go in as they stand, possibly both absent.
  if (request.fixture || !steering.origin) return;
  request.fixture =
      api::CheckUpdatesFixture{*steering.origin, steering.key_id, steering.public_key};
}

void apply_news_steering(api::FetchNewsRequest& request, const DevFixtureSteering& steering) {
  // News fixtures are looked up per game, so a request without a game is left alone.
  if (request.feed_fixture || !steering.dir || !request.game) return;
  const auto feed = fixture_file(*steering.dir, *request.game, "-feed.json");
  // Without the feed file nothing is filled, even if a signature file exists.
  if (!feed) return;
  request.feed_fixture = api::DevNewsFixture{
      path_text(*feed),
      path_text(fs::path(*steering.dir) / fmt::format("{}-feed.json.sig", *request.game)),
      steering.key_id,
      steering.public_key,
      overlay_dir(*steering.dir),
  };
}

void apply_install_steering(api::InstallUpdateRequest& request,
                            const DevFixtureSteering& steering) {
  // Install requests always name a game, so only the directory and the page's own fixture decide.
  if (request.manifest_fixture || !steering.dir) return;
  const auto manifest = fixture_file(*steering.dir, request.game, "-manifest.json");
  if (!manifest) return;
  request.manifest_fixture = api::DevManifestFixture{
      path_text(*manifest),
      path_text(fs::path(*steering.dir) / fmt::format("{}-manifest.json.sig", request.game)),
      steering.key_id,
      steering.public_key,
      overlay_dir(*steering.dir),
  };
}

}  // namespace launcher::app::bridge
