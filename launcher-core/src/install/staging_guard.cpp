/*
 * Ties a staging directory's lifetime to one install. `create` resets the directory and holds it,
 * and the destructor removes it unless disarmed. `cleanup_error` removes it early and folds any
 * removal failure into the install's error.
 */
#include "install/staging_guard.hpp"

#include <spdlog/spdlog.h>

#include "install/install_fs.hpp"
#include "install/staging_tree.hpp"
#include "install/store.hpp"

namespace launcher::install {

StagingGuard::~StagingGuard() {
  if (disarmed_) return;
  close_staging();
  if (auto removed = remove_tree_retry(staging_root_, staging_name_); !removed) {
    spdlog::warn(
        "[install] transaction staging cleanup failed; stale staging left for GC operation_id={} "
        "error={}",
        staging_name_, removed.error().text());
  }
}

files::IoResult<void> StagingGuard::create(InstallFs& fs) {
  auto made = fs.reset_tree(staging_root_, staging_name_);
  if (!made) return std::unexpected(std::move(made.error()));
  staging_dir_ = std::move(*made);
  return {};
}

CoreError StagingGuard::cleanup_error(CoreError error) {
  close_staging();
  // Disarming here keeps the destructor from removing the tree a second time.
  disarmed_ = true;
  return cleanup_litter(std::move(error), {{&staging_root_, staging_name_}});
}

}  // namespace launcher::install
