/*
 * Walks the install root two directory levels deep, game and then channel, and opens each
 * channel's staging directory. Every entry in it is removed with one retry; successes are counted
 * and failures logged. Missing or unreadable directories at any level are skipped without a
 * message.
 */
#include "install/staging_sweep.hpp"

#include <spdlog/spdlog.h>

#include <functional>

#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "install/layout.hpp"
#include "install/staging_tree.hpp"

namespace launcher::install {
namespace {

// Calls `visit` with each child that is a real directory (links and files passed over).
void for_each_subdir(const files::CapDir& dir,
                     const std::function<void(const files::CapDir&)>& visit) {
  auto names = files::list_names(dir);
  // A directory whose names cannot be listed is passed over as if it were empty.
  if (!names) return;
  for (const auto& name : *names) {
    auto kind = files::entry_kind(dir, name);
    if (!kind || *kind != files::EntryKind::Dir) continue;
    if (auto child = files::open_child_dir(dir, name)) visit(*child);
  }
}

}  // namespace

std::size_t sweep_stale_staging(const std::filesystem::path& install_root) {
  auto root = files::walk_path(install_root, false);
  // With the root missing or unopenable, the sweep returns 0 and logs nothing.
  if (!root) return 0;
  std::size_t removed = 0;
  for_each_subdir(*root, [&](const files::CapDir& game) {
    for_each_subdir(game, [&](const files::CapDir& channel) {
      auto kind = files::entry_kind(channel, staging_dir_name);
      if (!kind || *kind != files::EntryKind::Dir) return;
      auto staging = files::open_child_dir(channel, staging_dir_name);
      if (!staging) return;
      auto names = files::list_names(*staging);
      if (!names) return;
      for (const auto& name : *names) {
        // Each name is removed whatever its kind, because `remove_tree_retry` takes files and
        // trees alike and treats an entry that is already gone as success.
        if (auto gone = remove_tree_retry(*staging, name); gone) {
          ++removed;
        } else {
          spdlog::warn("[install] stale staging {}/{} not removed: {}", staging->label(), name,
                       gone.error().text());
        }
      }
    });
  });
  if (removed > 0) spdlog::info("[install] removed {} stale staging entries", removed);
  return removed;
}

}  // namespace launcher::install
