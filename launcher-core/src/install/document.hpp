// Durable documents of the install store and its neighbours: the commit of a document by its plain
// path through a `StoreFs`, the byte comparison that lets a writer skip an unchanged document, and
// the trusted opening of a root directory. Blocking; any thread. Writers of one document are
// serialized by their callers.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.hpp"
#include "files/cap_dir.hpp"
#include "files/io_error.hpp"

namespace launcher::trust {
class StoreFs;
}

namespace launcher::install {

// Creates the parent directories durably, writes the bytes to `unique_stage_path(path)`, flushes
// it, renames it over `path` and flushes the directory. `Io` with the context "record dir create
// failed", "record stage write failed", "record file sync failed", "record commit failed" or
// "record directory sync failed"; a failed write, flush or rename removes the temporary and leaves
// the old document, a failed directory flush leaves the new one in place.
std::expected<void, CoreError> commit_document_via(trust::StoreFs& fs,
                                                   const std::filesystem::path& path,
                                                   std::string_view bytes);

// True when `rel` below `dir` is a regular single-link file holding exactly `bytes`; any failure
// to open or read it answers false.
bool committed_doc_matches(const files::CapDir& dir, std::string_view rel, std::string_view bytes);

// Holds `path` as a directory: the longest existing leading part is made canonical (links there
// are resolved once, here), the rest is created level by level. Below the canonical part no link
// is followed. An empty path fails with InvalidInput "cannot make an empty path absolute".
files::IoResult<files::CapDir> open_trusted_root(const std::filesystem::path& path);

}  // namespace launcher::install
