/*
 * Runs on the held work directory after extraction. strip_single_top_dir flattens an archive whose
 * contents sit under one wrapping folder, and build_inventory deletes the staged archive and
 * digests every regular file left. strip_single_top_dir leaves archive.bin out of its entry count.
 * build_inventory removes that file before scanning, so the archive never appears in the list. The
 * inventory holds relative paths with their SHA-256 and size, sorted by name.
 */
#include "runtime/inventory.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "install/file_digest.hpp"
#include "runtime/extract.hpp"

namespace launcher::runtime {
namespace {

std::unexpected<CoreError> inventory_io(std::string_view context, const files::IoError& error) {
  return std::unexpected(CoreError::io(fmt::format("{}: {}", context, error.text())));
}

}  // namespace

std::expected<void, CoreError> strip_single_top_dir(const files::CapDir& work) {
  auto names = files::list_names(work);
  if (!names) return inventory_io("staging list failed", names.error());
  std::erase(*names, std::string(staged_archive_name));
  // No entries, or several, means there is nothing to strip.
  if (names->size() != 1) return {};
  const std::string top = names->front();
  auto kind = files::entry_kind(work, top);
  if (!kind) return inventory_io("staging entry admission failed", kind.error());
  // A lone file, or any entry that is not a directory, is left in place.
  if (*kind != files::EntryKind::Dir) return {};
  // The names are collected inside a block, so the top directory's handle is closed before its
  // entries move and it is removed.
  std::vector<std::string> children;
  {
    auto top_dir = files::open_subdir_access(work, top);
    if (!top_dir) return inventory_io("top dir open failed", top_dir.error());
    auto listed = files::list_names(*top_dir);
    if (!listed) return inventory_io("top dir list failed", listed.error());
    children = std::move(*listed);
  }
  for (const auto& child : children) {
    // Example: "jdk-21/bin" is renamed to "bin" within the work directory.
    auto moved = files::rename_within(work, fmt::format("{}/{}", top, child), child);
    if (!moved) return inventory_io("top dir strip failed", moved.error());
  }
  if (auto removed = files::remove_empty_dir(work, top); !removed) {
    return inventory_io("top dir removal failed", removed.error());
  }
  // Flushes the work directory so the renames and the removal are durable.
  if (auto synced = files::sync_self(work); !synced) {
    return inventory_io("staging sync failed", synced.error());
  }
  return {};
}

std::expected<std::vector<catalog::RuntimeFile>, CoreError> build_inventory(
    const files::CapDir& work, std::string_view operation_id) {
  // Removed first, so the scan below never sees the archive.
  if (auto removed = files::remove_file(work, staged_archive_name); !removed) {
    return inventory_io("staged archive removal failed", removed.error());
  }
  auto scan = files::scan_regular(work);
  if (!scan) return inventory_io("staged tree scan failed", scan.error());
  // Every entry the scan reports as neither a directory nor a regular file is listed in the
  // refusal.
  if (!scan->other.empty()) {
    return std::unexpected(CoreError::verification_mismatch(
        std::string(operation_id), "runtime-archive", "regular runtime files",
        fmt::format("non-regular entries: {}", fmt::join(scan->other, ", "))));
  }
  std::vector<catalog::RuntimeFile> inventory;
  inventory.reserve(scan->regular.size());
  for (auto& rel : scan->regular) {
    // Size and digest both come from one streaming pass over the file.
    auto digest = install::stream_cap_file_sha256(work, rel);
    if (!digest) {
      return std::unexpected(
          CoreError::io(fmt::format("staged member hash failed: {}", digest.error().message())));
    }
    inventory.push_back({std::move(rel), std::move(digest->sha256), digest->size});
  }
  // Names are paths of one tree, so no two are equal and a plain sort is stable enough.
  std::sort(inventory.begin(), inventory.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return inventory;
}

}  // namespace launcher::runtime
