// Whole reads of self-update documents and generation files: never through a link, no size
// limit, a missing file keeps the `NotFound` kind. Any thread.
#pragma once

#include <filesystem>
#include <string>

#include "files/io_error.hpp"

namespace launcher::selfupdate {

files::IoResult<std::string> read_self_update_document(const std::filesystem::path& path);

}  // namespace launcher::selfupdate
