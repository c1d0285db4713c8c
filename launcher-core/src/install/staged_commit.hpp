// The last step of every staged file: its data flushed, then renamed from its temporary name to its
// final name in the same staging directory, never replacing an entry that stands there.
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

}  // namespace launcher::install
