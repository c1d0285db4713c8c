// A rename that refuses to replace an existing destination, atomically: the check and the move
// are one system call, so a destination that appears meanwhile is never overwritten.
// Fails with the system's already-exists error then. Any thread.
#pragma once

#include "files/io_error.hpp"

namespace launcher::platform {

files::IoResult<void> rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace launcher::platform
