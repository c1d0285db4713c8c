/*
 * On macOS, asks once with no buffer to learn the needed size, then again into a buffer of that
 * size, and cuts the result at its first nul.
 */
#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/current_exe.hpp"

namespace launcher::platform {

files::IoResult<std::filesystem::path> current_exe() {
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return std::unexpected(files::IoError::from_errno(ENAMETOOLONG));
  }
  buffer.resize(buffer.find('\0'));
  return std::filesystem::path(buffer);
}

}  // namespace launcher::platform
#endif
