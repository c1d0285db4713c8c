// Writing a whole buffer to a descriptor, resuming short writes and calls a signal interrupted.
// Blocking; any thread.
#pragma once

#include <string_view>

#include "files/io_error.hpp"

namespace launcher::files {

IoResult<void> write_whole_fd(int fd, std::string_view bytes);

}  // namespace launcher::files
