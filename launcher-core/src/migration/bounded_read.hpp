// Reading the start of an open file, up to a bound, so a legacy file that is longer than anything
// it could stand for (a sparse file included) is never read whole. Blocking; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "files/io_error.hpp"

namespace launcher::migration {

// At most `max_bytes` bytes from the descriptor's position; fewer only at the end of the file.
// Resumes calls a signal interrupted.
files::IoResult<std::string> read_fd_prefix(int fd, std::uint64_t max_bytes);

}  // namespace launcher::migration
