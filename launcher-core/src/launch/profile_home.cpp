#include "launch/profile_home.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "files/io_error.hpp"
#include "files/unique_fd.hpp"

namespace launcher::launch {
namespace {

namespace fs = std::filesystem;

bool is_lower_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

CoreError refused_id(std::string_view reason, std::string_view id) {
  return CoreError::invalid_argument("launch",
                                     fmt::format("profile id {}: {}", reason, debug_quote(id)));
}

}  // namespace

std::expected<std::string, CoreError> canonical_profile_id(std::string_view id) {
  if (id.empty()) return std::unexpected(refused_id("is empty", id));
  if (id.size() > profile_id_max_bytes) {
    return std::unexpected(refused_id("exceeds 64 characters", id));
  }
  // A byte of a multi-byte character is never an admitted character, so checking bytes decides
  // exactly as checking the decoded characters would.
  if (!is_lower_or_digit(id.front())) {
    return std::unexpected(refused_id("must start with a lowercase ASCII letter or digit", id));
  }
  for (const char c : id.substr(1)) {
    if (!is_lower_or_digit(c) && c != '_' && c != '-') {
      return std::unexpected(refused_id(
          "contains invalid characters (lowercase ASCII letters, digits, '_' and '-' only)", id));
    }
  }
  return std::string(id);
}

std::expected<bool, CoreError> check_no_link_root(const fs::path& path, std::string_view label) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(
        CoreError::io(fmt::format("{} home metadata failed for {}: {}", label, path.string(),
                                  files::IoError::last_os_error().text())));
  }
  if (S_ISLNK(status.st_mode)) {
    return std::unexpected(CoreError::conflict(
        fmt::format("{} home {} is a symlink or junction; refusing aliased mutable home", label,
                    path.string())));
  }
  return true;
}

std::expected<void, CoreError> check_canonical_name(const fs::path& path, std::string_view name) {
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  if (error) {
    return std::unexpected(
        CoreError::io(fmt::format("profile home canonicalize failed for {}: {}", path.string(),
                                  files::IoError::from_errno(error.value()).text())));
  }
  if (canonical.filename().native() != name) {
    return std::unexpected(CoreError::conflict(fmt::format(
        "profile home {} resolves to a filesystem-equivalent name; refusing case-insensitive "
        "collision",
        path.string())));
  }
  return {};
}

std::expected<void, CoreError> profile_home_admissible(const fs::path& data_root,
                                                       std::string_view game,
                                                       std::string_view profile) {
  if (auto id = canonical_profile_id(profile); !id) {
    return std::unexpected(CoreError::conflict(
        fmt::format("recovered profile id inadmissible: {}", id.error().message())));
  }
  const fs::path profiles = data_root / "profiles";
  const fs::path game_dir = profiles / game;
  const fs::path profile_dir = game_dir / profile;
  for (const auto& [path, label] : {std::pair{profiles, "profiles"}, std::pair{game_dir, "game"},
                                    std::pair{profile_dir, "profile"}}) {
    if (auto checked = check_no_link_root(path, label); !checked) {
      return std::unexpected(checked.error());
    }
  }
  struct stat status {};
  if (::lstat(profile_dir.c_str(), &status) != 0) return {};
  files::UniqueFd dir(::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return std::unexpected(CoreError::conflict(
        fmt::format("recovered profile home {} failed no-follow open: {}", profile_dir.string(),
                    files::IoError::last_os_error().text())));
  }
  dir.reset();
  return check_canonical_name(profile_dir, profile);
}

}  // namespace launcher::launch
