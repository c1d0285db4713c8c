// Durable documents on plain paths: a document is replaced only by a fully written and flushed
// temporary sibling moved over it by a rename, and the directory is flushed so that the rename
// survives a crash. A reader therefore sees the old document or the new one, never a torn one.
//
// The steps are also offered one by one for writers that replace several documents under one
// directory flush. Every descriptor is close-on-exec. Any thread; concurrent writers of one
// document must be serialized by the caller (each staging uses a fresh temporary name, so they
// never write into one another's temporaries).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace launcher::files {

// Permission bits of new documents, before the process's file-creation mask.
inline constexpr mode_t document_mode = 0666;

// Creates "{dir}/{name}.{random uuid}", writes `bytes`, flushes it fully to stable storage and
// closes it; returns its path. A failure to create it is `Io`; a failure to write or flush it
// removes the temporary (ignoring a failure to remove) and is `Io`.
std::expected<std::filesystem::path, CoreError> stage_temporary(const std::filesystem::path& dir,
                                                                std::string_view name,
                                                                std::string_view bytes,
                                                                mode_t mode = document_mode);

// Renames `temporary` over `target`. On failure removes the temporary (ignoring a failure to
// remove) and returns `Io`; `target` is then untouched.
std::expected<void, CoreError> replace_with(const std::filesystem::path& temporary,
                                            const std::filesystem::path& target);

// Opens `dir` and flushes it to stable storage, making the renames in it durable. `Io` on failure.
std::expected<void, CoreError> flush_directory(const std::filesystem::path& dir);

// The whole sequence for one document: stages "{target's name}.tmp.{uuid}" beside it, renames it
// over `target` and flushes the directory.
std::expected<void, CoreError> write_durably(const std::filesystem::path& target,
                                             std::string_view bytes, mode_t mode = document_mode);

}  // namespace launcher::files
