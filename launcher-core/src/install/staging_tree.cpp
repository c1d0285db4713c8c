/*
 * Moves a staged tree into a generation file by file through a caller-supplied place operation,
 * flushes trees, and removes leftovers after a failure. `move_tree_via` scans the whole tree and
 * refuses non-regular entries before anything moves. It then reopens the destination directory
 * only when the next file's directory differs from the held one. `cleanup_litter` turns a removal
 * failure into the error the caller reports.
 */
#include "install/staging_tree.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "install/io_err.hpp"

namespace launcher::install {

std::expected<void, CoreError> move_tree_via(const PlaceOperation& place,
                                             const files::CapDir& source,
                                             const files::CapDir& destination,
                                             const std::atomic<bool>& cancel,
                                             std::string_view operation_id) {
  auto scan = files::scan_regular(source);
  if (!scan) return std::unexpected(io_err("stage scan failed", scan.error()));
  if (!scan->other.empty()) {
    return std::unexpected(CoreError::io(
        fmt::format("staging contains non-regular entries: {}", fmt::join(scan->other, ", "))));
  }
  // The scan lists a directory's files together, so the parent is made (its levels flushed) once
  // for all of them and each file costs one rename and the one flush of its directory. Only that
  // directory stays open: a tree may hold more directories than the process may keep open.
  std::string held_rel;
  std::optional<files::CapDir> held;
  for (const auto& rel : scan->regular) {
    // Cancellation is tested before each file, so a cancel leaves the files already placed where
    // they are.
    if (cancel.load()) return std::unexpected(CoreError::cancelled(std::string(operation_id)));
    // For "lib/x/a.so" the directory part is "lib/x" and the name is "a.so". For "a.so" the
    // directory part is empty, and the destination itself is used through a cloned handle.
    const auto slash = rel.rfind('/');
    const std::string_view dir_rel =
        slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(rel)
                                      : std::string_view(rel).substr(slash + 1);
    if (!held || held_rel != dir_rel) {
      held.reset();
      auto parent = dir_rel.empty() ? files::try_clone_handle(destination)
                                    : files::mkdir_all_durable(destination, dir_rel);
      if (!parent) {
        return std::unexpected(
            io_err(dir_rel.empty() ? "generation dir open failed" : "generation dir create failed",
                   parent.error()));
      }
      held = std::move(*parent);
      held_rel = dir_rel;
    }
    if (auto placed = place(source, rel, *held, name); !placed) {
      return std::unexpected(io_err("generation place failed", placed.error()));
    }
  }
  return {};
}

std::expected<void, CoreError> sync_cap_tree(const files::CapDir& dir) {
  if (auto synced = files::sync_tree(dir); !synced) {
    return std::unexpected(io_err("stage dir sync failed", synced.error()));
  }
  return {};
}

files::IoResult<void> remove_tree_retry(const files::CapDir& dir, std::string_view name) {
  const auto attempt = [&]() -> files::IoResult<void> {
    auto removed = files::remove_child(dir, name);
    // NotFound counts as success, so an entry that is already gone, or that vanished between the
    // two tries, does not fail.
    if (!removed && removed.error().kind() == files::IoErrorKind::NotFound) return {};
    return removed;
  };
  if (auto first = attempt(); first) return first;
  return attempt();
}

CoreError cleanup_litter(CoreError error, const std::vector<LitterTarget>& targets) {
  std::optional<files::IoError> failure;
  for (const auto& target : targets) {
    // Every target is tried even after one fails; only the first failure is kept.
    auto removed = remove_tree_retry(*target.dir, target.name);
    if (!removed && !failure) failure = removed.error();
  }
  if (!failure) return error;
  // A mismatch keeps its operation id, artifact, expected and found fields in the new error, so
  // the caller still sees which file failed verification.
  if (error.kind() == CoreError::Kind::VerificationMismatch) {
    return CoreError::staging_cleanup_after_mismatch(
        error.field("operation_id"), error.field("artifact"), error.field("expected"),
        error.field("found"), failure->text());
  }
  return CoreError::io(fmt::format("transaction cleanup failed after install failure ({}): {}",
                                   error.message(), failure->text()));
}

}  // namespace launcher::install
