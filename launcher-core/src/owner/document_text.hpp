// Whole-file reads of the daemon's own documents in the data root (the activation journal, the
// recovery barriers, instance records): a missing file stays distinguishable from a damaged one,
// so that a reader can treat "absent" apart from "unreadable". Any thread.
#pragma once

#include <filesystem>
#include <string>

#include "files/io_error.hpp"

namespace launcher::owner {

// The file's bytes, which must be UTF-8 text. A system failure keeps its kind (`NotFound` for a
// missing file); text that is not UTF-8 is `InvalidInput` "stream did not contain valid UTF-8".
files::IoResult<std::string> read_document_text(const std::filesystem::path& path);

// The text a message shows for a failure: an `Io` error's own text, any other error's display.
std::string failure_text(const CoreError& error);

}  // namespace launcher::owner
