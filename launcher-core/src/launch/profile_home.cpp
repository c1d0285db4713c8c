/*
 * Validates profile ids and prepares or checks a profile home at
 * "{data_root}/{profiles}/{game}/{profile}". admit_profile_home refuses links on all three
 * directories, creates them and refuses links again. It then opens the profile directory without
 * following links and checks its resolved name. Last it lays out "home", the client data directory
 * and the session file path, making the first two private directories. profile_home_admissible
 * runs the same tests for a recovered profile without creating anything; both take their paths
 * from profile_paths_of.
 */
#include "launch/profile_home.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "files/io_error.hpp"
#include "files/unique_fd.hpp"
#include "launch/launch_dirs.hpp"

namespace launcher::launch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view profile_home_dir_name = "home";
constexpr std::string_view session_file_name = "supervisor.session";

bool is_lower_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// E.g. "profile id is empty: " followed by the id as debug_quote renders it.
CoreError refused_id(std::string_view reason, std::string_view id) {
  return CoreError::invalid_argument("launch",
                                     fmt::format("profile id {}: {}", reason, debug_quote(id)));
}

struct ProfilePaths {
  fs::path profiles;
  fs::path game_dir;
  fs::path profile_dir;
};

ProfilePaths profile_paths_of(const fs::path& data_root, std::string_view game,
                              std::string_view profile) {
  fs::path profiles = data_root / profiles_dir_name;
  fs::path game_dir = profiles / game;
  fs::path profile_dir = game_dir / profile;
  return {std::move(profiles), std::move(game_dir), std::move(profile_dir)};
}

// A link on "profiles" is refused as well as on the game's and the profile's directory: any of
// them would alias every home below it.
std::expected<void, CoreError> refuse_links_on_profile_path(const ProfilePaths& paths) {
  // Ordered from the top down, so the highest linked directory is the one reported.
  const std::array<std::pair<const fs::path*, std::string_view>, 3> levels{{
      {&paths.profiles, "profiles"},
      {&paths.game_dir, "game"},
      {&paths.profile_dir, "profile"},
  }};
  for (const auto& [path, label] : levels) {
    if (auto checked = check_no_link_root(*path, label); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return {};
}

// Opens the profile directory as a directory without following a final link; the OS text on
// failure.
std::expected<void, std::string> open_profile_dir_no_follow(const fs::path& profile_dir) {
  // O_NOFOLLOW fails on a final link and O_DIRECTORY on a non-directory. The descriptor is only a
  // probe and is closed when `dir` goes out of scope.
  files::UniqueFd dir(::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(files::IoError::last_os_error().text());
  return {};
}

}  // namespace

// E.g. "my-profile_2" passes, while "-x", "_x" and "Ab" are refused; an empty id is refused before
// any other test. The admitted id is returned as an owned copy.
std::expected<std::string, CoreError> canonical_profile_id(std::string_view id) {
  if (id.empty()) return std::unexpected(refused_id("is empty", id));
  // Length is counted in bytes.
  if (id.size() > profile_id_max_bytes) {
    return std::unexpected(refused_id("exceeds 64 characters", id));
  }
  // A byte of a multi-byte character is never an admitted character, so checking bytes decides
  // exactly as checking the decoded characters would.
  if (!is_lower_or_digit(id.front())) {
    return std::unexpected(refused_id("must start with a lowercase ASCII letter or digit", id));
  }
  // '_' and '-' are admitted only after the first character.
  for (const char c : id.substr(1)) {
    if (!is_lower_or_digit(c) && c != '_' && c != '-') {
      return std::unexpected(refused_id(
          "contains invalid characters (lowercase ASCII letters, digits, '_' and '-' only)", id));
    }
  }
  return std::string(id);
}

std::expected<void, CoreError> check_canonical_name(const fs::path& path, std::string_view name) {
  std::error_code error;
  // fs::canonical resolves every link and fails when the path does not exist.
  const fs::path canonical = fs::canonical(path, error);
  if (error) {
    return std::unexpected(
        CoreError::io(fmt::format("profile home canonicalize failed for {}: {}", path.string(),
                                  files::IoError::from_errno(error.value()).text())));
  }
  // A resolved final name that differs from the requested one means another entry stands in for
  // it. E.g. a request for "abc" may resolve to an existing "ABC" on a case-insensitive file
  // system.
  if (canonical.filename().native() != name) {
    return std::unexpected(CoreError::conflict(fmt::format(
        "profile home {} resolves to a filesystem-equivalent name; refusing case-insensitive "
        "collision",
        path.string())));
  }
  return {};
}

std::expected<ProfileHome, CoreError> admit_profile_home(const fs::path& data_root,
                                                         std::string_view game,
                                                         std::string_view profile,
                                                         std::string_view data_dir) {
  // Game and profile are used as given here; only profile_home_admissible checks the id.
  const ProfilePaths paths = profile_paths_of(data_root, game, profile);
  if (auto checked = refuse_links_on_profile_path(paths); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::error_code error;
  // Creates whichever of the profiles, game and profile directories are missing, with default
  // modes; existing ones are fine.
  fs::create_directories(paths.profile_dir, error);
  if (error) {
    return std::unexpected(
        CoreError::io(fmt::format("dir create failed for {}: {}", paths.profile_dir.string(),
                                  files::IoError::from_errno(error.value()).text())));
  }
  // Again now that they exist: a link may have been put in place while they were created.
  if (auto checked = refuse_links_on_profile_path(paths); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto opened = open_profile_dir_no_follow(paths.profile_dir); !opened) {
    return std::unexpected(CoreError::conflict(fmt::format(
        "profile home {} failed no-follow open: {}", paths.profile_dir.string(), opened.error())));
  }
  if (auto named = check_canonical_name(paths.profile_dir, profile); !named) {
    return std::unexpected(std::move(named.error()));
  }
  ProfileHome out;
  // Only home and the client data directory are created below; the session file is named here but
  // not created.
  out.home = paths.profile_dir / profile_home_dir_name;
  out.client_data_dir = out.home / data_dir;
  out.session_file = out.home / session_file_name;
  // Home is made private first, then the client data directory inside it.
  for (const fs::path* dir : {&out.home, &out.client_data_dir}) {
    if (auto made = create_private_dir(*dir); !made)
      return std::unexpected(std::move(made.error()));
  }
  return out;
}

std::expected<void, CoreError> profile_home_admissible(const fs::path& data_root,
                                                       std::string_view game,
                                                       std::string_view profile) {
  // An id failure becomes Conflict rather than InvalidArgument, carrying the original message.
  if (auto id = canonical_profile_id(profile); !id) {
    return std::unexpected(CoreError::conflict(
        fmt::format("recovered profile id inadmissible: {}", id.error().message())));
  }
  const ProfilePaths paths = profile_paths_of(data_root, game, profile);
  if (auto checked = refuse_links_on_profile_path(paths); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  struct stat status {};
  // When lstat cannot examine the profile directory, e.g. because it does not exist, the check
  // passes without creating anything.
  if (::lstat(paths.profile_dir.c_str(), &status) != 0) return {};
  if (auto opened = open_profile_dir_no_follow(paths.profile_dir); !opened) {
    return std::unexpected(
        CoreError::conflict(fmt::format("recovered profile home {} failed no-follow open: {}",
                                        paths.profile_dir.string(), opened.error())));
  }
  // The resolved-name test runs only once the directory exists and has opened without following
  // links.
  return check_canonical_name(paths.profile_dir, profile);
}

}  // namespace launcher::launch
