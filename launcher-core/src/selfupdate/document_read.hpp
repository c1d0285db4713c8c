// Whole reads of self-update files: no size limit, a missing file keeps the `NotFound` kind. Any
// thread.
#pragma once

#include <filesystem>
#include <string>

#include "files/io_error.hpp"

namespace launcher::selfupdate {

// Self-update documents and generation files, never through a link.
files::IoResult<std::string> read_self_update_document(const std::filesystem::path& path);

// The same whole read, following links: for files whose bytes are proven by a signature, not by
// where they lie (a distribution's first-install seed).
files::IoResult<std::string> read_signed_file(const std::filesystem::path& path);

}  // namespace launcher::selfupdate
