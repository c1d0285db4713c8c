// Tree operations the install transaction and its neighbours share: moving a staged tree into a
// generation, flushing a tree's directories, and removing litter after a failure.
//
// Every access goes through held directories; no link is ever followed. Blocking; any thread.
// Only the cancel flag is shared with other threads.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "files/cap_dir.hpp"
#include "files/io_error.hpp"

namespace launcher::install {

// Moves one file (`rel` below `source`) into `parent` under `name`. The real one renames without
// replacing anything and refuses a source that is not a regular single-link file.
using PlaceOperation =
    std::function<files::IoResult<void>(const files::CapDir& source, std::string_view rel,
                                        const files::CapDir& parent, std::string_view name)>;

// Places every regular file of `source` at the same relative path below `destination`, creating
// parent levels durably. Before anything moves, a link, hard-linked or special entry anywhere fails
// with Io "staging contains non-regular entries: {paths joined by ", "}"; the cancel flag is tested
// before each file (Cancelled {operation_id}). Io contexts: "stage scan failed", "generation dir
// create failed", "generation dir open failed", "generation place failed". Files placed before a
// failure stay placed. Beside the two given, one directory is held open at a time.
std::expected<void, CoreError> move_tree_via(const PlaceOperation& place,
                                             const files::CapDir& source,
                                             const files::CapDir& destination,
                                             const std::atomic<bool>& cancel,
                                             std::string_view operation_id);

// Flushes the directory and every directory below it; Io "stage dir sync failed: {}", also when a
// non-regular entry stops the walk.
std::expected<void, CoreError> sync_cap_tree(const files::CapDir& dir);

// Removes the child `name` (file or tree, links not followed); absent is success; one immediate
// retry after another failure, whose error is then the result.
files::IoResult<void> remove_tree_retry(const files::CapDir& dir, std::string_view name);

struct LitterTarget {
  const files::CapDir* dir;
  std::string name;
};

// Removes every target; when one fails, the first failure is folded into `error`: a
// VerificationMismatch becomes StagingCleanupAfterMismatch with `cleanup` the failure's text, any
// other error Io "transaction cleanup failed after install failure ({display}): {failure}".
CoreError cleanup_litter(CoreError error, const std::vector<LitterTarget>& targets);

}  // namespace launcher::install
