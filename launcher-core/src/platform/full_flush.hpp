// The full flush of an open descriptor to stable storage.
//
// On Linux this is fsync; on macOS the F_FULLFSYNC file control, because a plain fsync there only
// reaches the drive's cache. The request is repeated while a signal interrupts it. Any thread.
#pragma once

#include "files/io_error.hpp"

namespace launcher::platform {

files::IoResult<void> full_flush(int fd);

}  // namespace launcher::platform
