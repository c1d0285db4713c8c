// The image pruning pass of a game's ingest: forgets what no accepted feed has named for 30 days
// and sweeps files that nothing names. Every problem is logged and the pass goes on.

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "catalog/syntax.hpp"
#include "files/io_error.hpp"
#include "news/store.hpp"

namespace launcher::news {

namespace {

// References and untracked files older than this are pruned.
constexpr std::uint64_t image_max_age = 2'592'000;

bool within_image_age(std::uint64_t now, std::uint64_t then) {
  return now >= then && now - then <= image_max_age;
}

// The error text of a failed unlink, or none when it succeeded.
std::optional<std::string> unlink_image_entry(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return std::nullopt;
  return files::IoError::last_os_error().text();
}

void warn_image_path(std::string_view message, const std::filesystem::path& path,
                     const std::string& error) {
  spdlog::warn("[news] {} path={} error={}", message, path.string(), error);
}

}  // namespace

std::expected<void, CoreError> NewsStore::prune_images(std::string_view game, ImageRefState& state,
                                                       std::uint64_t now) const {
  for (auto it = state.refs.begin(); it != state.refs.end();) {
    auto path = image_path(game, it->first);
    if (path && within_image_age(now, it->second)) {
      ++it;
      continue;
    }
    if (path) {
      if (auto failed = unlink_image_entry(*path)) {
        warn_image_path("could not prune cached news image", *path, *failed);
      }
    }
    it = state.refs.erase(it);
  }
  std::erase_if(state.downloaded,
                [&](const auto& entry) { return !state.refs.contains(entry.first); });

  const auto dir = game_dir(game) / images_dir_name;
  std::error_code ec;
  std::filesystem::directory_iterator listing(dir, ec);
  if (ec) {
    warn_image_path("could not inspect cached news images", dir,
                    files::IoError::from_errno(ec.value()).text());
    return {};
  }
  for (; listing != std::filesystem::directory_iterator(); listing.increment(ec)) {
    if (ec) {
      // The listing cannot go on past a failed read.
      spdlog::warn("[news] could not inspect cached news image entry error={}",
                   files::IoError::from_errno(ec.value()).text());
      break;
    }
    const auto path = listing->path();
    const auto name = path.filename().string();
    if (state.refs.contains(name)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      warn_image_path("could not inspect cached news image age", path,
                      files::IoError::last_os_error().text());
      if (auto failed = unlink_image_entry(path)) {
        warn_image_path("could not remove unreadable cached news image", path, *failed);
      }
      continue;
    }
    const auto modified = st.st_mtim.tv_sec;
    if (modified < 0) {
      warn_image_path("cached news image has an invalid modification time", path,
                      "modification time lies before the Unix epoch");
      if (auto failed = unlink_image_entry(path)) {
        warn_image_path("could not remove invalid cached news image", path, *failed);
      }
      continue;
    }
    const auto seconds = static_cast<std::uint64_t>(modified);
    if (within_image_age(now, seconds)) continue;
    if (seconds > now && catalog::is_digest_syntax(name)) {
      // A clock that went back: keep the image and let it age from now.
      state.refs.emplace(name, now);
      continue;
    }
    if (auto failed = unlink_image_entry(path)) {
      warn_image_path("could not prune untracked cached news image", path, *failed);
    }
  }
  return {};
}

}  // namespace launcher::news
