/*
 * Copies a carried beta-access marker into the data root. The marker is looked for beside the
 * started executable, one level up when that directory is named "generation", and in Resources
 * when it sits in a Contents/MacOS bundle. The first regular file found decides, and an empty
 * marker is then created under the data root. make_beta_data_root creates that root first when it
 * is missing.
 */
#include "selfupdate/beta_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "selfupdate/path_probe.hpp"

namespace launcher::selfupdate {

namespace {

constexpr std::string_view beta_marker_name = "beta-access";
constexpr mode_t beta_data_root_mode = 0700;
constexpr mode_t beta_marker_mode = 0666;

// Missing parents are made as usual; the data root itself, when this call makes it, is private.
std::error_code make_beta_data_root(const std::filesystem::path& data_root) {
  std::error_code ec;
  // An existing directory is left as it is, including its mode.
  if (std::filesystem::is_directory(data_root, ec)) return {};
  if (data_root.has_parent_path()) {
    std::filesystem::create_directories(data_root.parent_path(), ec);
    if (ec) return ec;
  }
  // The mode 0700 is further narrowed by the umask; EEXIST is accepted so that a root made by a
  // concurrent caller still counts.
  if (::mkdir(data_root.c_str(), beta_data_root_mode) != 0 && errno != EEXIST) {
    return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace

std::expected<bool, std::error_code> adopt_carried_beta_access(
    const std::filesystem::path& data_root, const std::filesystem::path& started) {
  const auto marker = data_root / beta_marker_name;
  if (is_regular_file_at(marker)) return false;
  if (!started.has_parent_path()) return false;
  const auto dir = started.parent_path();
  std::vector<std::filesystem::path> candidates{dir / beta_marker_name};
  // Example: started at /g/generation/app gives /g/generation/beta-access, then /g/beta-access.
  if (dir.filename() == "generation" && dir.has_parent_path()) {
    candidates.push_back(dir.parent_path() / beta_marker_name);
  }
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
    candidates.push_back(dir.parent_path() / "Resources" / beta_marker_name);
  }
  bool carried = false;
  for (const auto& candidate : candidates) {
    if (is_regular_file_at(candidate)) {
      carried = true;
      break;
    }
  }
  if (!carried) return false;
  if (auto ec = make_beta_data_root(data_root)) return std::unexpected(ec);
  // O_NOFOLLOW refuses a symbolic link at the marker path instead of writing through it. The
  // file's presence is the marker, so it is closed with nothing written.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        beta_marker_mode);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  ::close(fd);
  return true;
}

}  // namespace launcher::selfupdate
