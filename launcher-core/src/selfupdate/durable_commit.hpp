// The durable primitives every self-update writer shares: the atomic, flushed replacement of one
// document, the flush of a directory, the flush of a whole staged tree, and file identity.
//
// Self-update documents hold the cooperative-shutdown nonce, so they are created 0600 and never
// written through a link. Any thread; callers serialise writes to one path (each commit stages
// under a fresh random name, so concurrent commits never share a temporary; the later rename wins).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace launcher::selfupdate {

// Replaces `path` with exactly `bytes`: parent created, "{stem}.tmp.{32 hex}" staged exclusively,
// written, data-synced, renamed over `path`, parent flushed. Before the rename a failure leaves
// the previous document untouched and removes the staging file; a failure of the final directory
// flush is reported although the new document is in place.
std::expected<void, CoreError> commit_document_bytes(const std::filesystem::path& path,
                                                     std::string_view bytes);

// Flushes a directory's entries to stable storage.
std::expected<void, CoreError> sync_dir(const std::filesystem::path& dir);

// Flushes every regular file and directory of a staged tree (directories deepest-found first,
// the root last); a symbolic link anywhere is refused, fifos, sockets and devices are passed over.
std::expected<void, CoreError> sync_tree(const std::filesystem::path& root);

// True when both paths (links followed) name one file; false when either cannot be queried.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// A fresh random (version 4) UUID as 32 lowercase hexadecimal characters, no hyphens.
std::expected<std::string, CoreError> simple_uuid();

// The system error text of `code`, as every self-update message ends with it.
std::string system_error_text(int code);

}  // namespace launcher::selfupdate
