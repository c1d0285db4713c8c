// Staged files: their parent levels, their bytes, and the last step of every staged file: its data
// flushed, then renamed from its temporary name to its final name in the same staging directory,
// never replacing an entry that stands there.
//
// Blocking; any thread. Up to four download workers call it at once on distinct files.
#pragma once

#include <expected>
#include <string_view>

#include "error.hpp"
#include "files/cap_dir.hpp"

namespace launcher::install {

class InstallStore;

// Io "staged file sync failed: {}" (missing, not a regular single-link file, or the flush fails);
// Io "staged file commit failed: {}" (the rename fails or the final name exists; the temporary
// file stays).
std::expected<void, CoreError> commit_staged_file(const InstallStore& store,
                                                  const files::CapDir& staging,
                                                  std::string_view temp_name,
                                                  std::string_view final_name);

// Creates the missing directory levels above the staged file `rel` (none for a top-level name);
// Io "staging dir create failed: {}".
std::expected<void, CoreError> make_staged_parents(const files::CapDir& staging,
                                                   std::string_view rel);

// Writes all of `bytes` to a staged file; false with errno set on failure.
bool write_staged(int fd, std::string_view bytes);

}  // namespace launcher::install
