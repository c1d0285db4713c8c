/*
 * Every copy of an InstallStore shares one state: the opened install root, the filesystem layer, a
 * mutex per game and channel, the active operation set and one commit lock. Game directories are
 * reached by opening children of a cloned root handle one level at a time, and created only when
 * asked. `check_target` requires game and channel to be safe ids.
 */
#include "install/store.hpp"

#include <map>
#include <utility>

#include "catalog/safe_id.hpp"
#include "files/cap_dir_durable.hpp"
#include "install/document.hpp"
#include "install/install_fs.hpp"
#include "install/io_err.hpp"

namespace launcher::install {

namespace {

constexpr std::string_view target_check_command = "install_update";

// A game or channel is one directory level, whatever its caller checked.
files::IoResult<void> require_single_level(std::string_view name) {
  // Rejects an empty name or one that holds either kind of slash, so "a/b" can never create two
  // levels at once.
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(files::IoError(files::IoErrorKind::InvalidInput,
                                          "child dir must be a single name: " + std::string(name)));
  }
  return {};
}

}  // namespace

// `root_mutex` guards only `root_dir` and `target_locks_mutex` only the map. `commit_lock` is
// handed out to callers and never taken in this file.
struct InstallStore::Shared {
  std::mutex root_mutex;
  std::optional<files::CapDir> root_dir;
  std::shared_ptr<InstallFs> fs;
  std::mutex target_locks_mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<std::mutex>, std::less<>>
      target_locks;
  std::shared_ptr<ActiveOpSet> active_ops = std::make_shared<ActiveOpSet>();
  std::mutex commit_lock;
};

InstallStore::InstallStore(std::filesystem::path root)
    : InstallStore(std::move(root), std::make_shared<RealInstallFs>()) {}

InstallStore::InstallStore(std::filesystem::path root, std::shared_ptr<InstallFs> fs)
    : root_(std::move(root)), shared_(std::make_shared<Shared>()) {
  shared_->fs = std::move(fs);
  // A root that cannot be opened now is reported by every operation that needs it.
  if (auto opened = open_trusted_root(root_)) shared_->root_dir.emplace(std::move(*opened));
}

InstallFs& InstallStore::fs() const {
  return *shared_->fs;
}
std::shared_ptr<InstallFs> InstallStore::fs_handle() const {
  return shared_->fs;
}
std::mutex& InstallStore::commit_lock() const {
  return shared_->commit_lock;
}
std::shared_ptr<ActiveOpSet> InstallStore::active_ops() const {
  return shared_->active_ops;
}

files::IoResult<files::CapDir> InstallStore::root_cap() const {
  std::lock_guard lock(shared_->root_mutex);
  if (!shared_->root_dir) {
    return std::unexpected(
        files::IoError(files::IoErrorKind::Other,
                       "install root capability initialization failed: " + root_.string()));
  }
  // Each caller gets its own cloned handle, so the mutex is held only for the clone and the handle
  // is used without it.
  return files::try_clone_handle(*shared_->root_dir);
}

files::IoResult<files::CapDir> InstallStore::open_game_cap(std::string_view game,
                                                           std::string_view channel) const {
  auto root = root_cap();
  if (!root) return root;
  // Unlike `open_or_create_game_cap`, this neither creates levels nor checks the names itself; a
  // missing game or channel directory is returned as the error.
  auto game_dir = files::open_child_dir(*root, game);
  if (!game_dir) return game_dir;
  return files::open_child_dir(*game_dir, channel);
}

files::IoResult<files::CapDir> InstallStore::open_or_create_game_cap(
    std::string_view game, std::string_view channel) const {
  for (std::string_view level : {game, channel}) {
    if (auto single = require_single_level(level); !single) return std::unexpected(single.error());
  }
  auto root = root_cap();
  if (!root) return root;
  auto game_dir = files::open_or_mkdir_subdir(*root, game);
  if (!game_dir) return game_dir;
  return files::open_or_mkdir_subdir(*game_dir, channel);
}

std::expected<std::filesystem::path, CoreError> InstallStore::game_dir(
    std::string_view game, std::string_view channel) const {
  auto dir = open_game_cap(game, channel);
  if (!dir) return std::unexpected(io_err("game path resolution refused", dir.error()));
  // The path is returned only when `require_label_binding` succeeds for the opened directory, and
  // it is that directory's label.
  if (auto bound = files::require_label_binding(*dir); !bound) {
    return std::unexpected(io_err("game path binding changed", bound.error()));
  }
  return std::filesystem::path(dir->label());
}

std::shared_ptr<std::mutex> InstallStore::lock_for(std::string_view game,
                                                   std::string_view channel) const {
  std::lock_guard lock(shared_->target_locks_mutex);
  auto key = std::make_pair(std::string(game), std::string(channel));
  // `operator[]` inserts an empty slot the first time a pair is asked for, and the slot is filled
  // once. Every later call for that pair returns the same mutex, and entries are never removed.
  auto& slot = shared_->target_locks[std::move(key)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::expected<void, CoreError> InstallStore::commit_doc(const files::CapDir& dir,
                                                        std::string_view rel,
                                                        std::string_view bytes) const {
  if (auto done = shared_->fs->commit_doc(dir, rel, bytes); !done) {
    return std::unexpected(io_err("record commit failed", done.error()));
  }
  return {};
}

std::expected<void, CoreError> check_target(std::string_view game, std::string_view channel) {
  // Game is checked before channel, so when both are bad the game message is returned.
  if (!catalog::is_safe_id(game)) {
    return std::unexpected(
        CoreError::invalid_argument(std::string(target_check_command), "game is not a safe id"));
  }
  if (!catalog::is_safe_id(channel)) {
    return std::unexpected(
        CoreError::invalid_argument(std::string(target_check_command), "channel is not a safe id"));
  }
  return {};
}

}  // namespace launcher::install
