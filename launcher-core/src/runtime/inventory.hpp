// The steps after extraction that make an unpacked runtime comparable with its descriptor: lifting
// a single wrapping directory, and listing every file with its size and SHA-256.
//
// Threads: synchronous on the calling thread; no lock, no cancel check.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "catalog/runtime_descriptor.hpp"
#include "error.hpp"
#include "files/cap_dir.hpp"

namespace launcher::runtime {

// When the work directory holds exactly one entry besides "archive.bin" and that entry is a
// directory (not a link), moves its children up one level, removes it and flushes the work
// directory; otherwise changes nothing. Io on failure; moves already made stay.
std::expected<void, CoreError> strip_single_top_dir(const files::CapDir& work);

// Removes "archive.bin", refuses any entry that is neither a directory nor a single-link regular
// file (VerificationMismatch {operation_id, "runtime-archive", ...}) and gives every file's name,
// size and SHA-256, sorted by name byte-wise.
std::expected<std::vector<catalog::RuntimeFile>, CoreError> build_inventory(
    const files::CapDir& work, std::string_view operation_id);

}  // namespace launcher::runtime
