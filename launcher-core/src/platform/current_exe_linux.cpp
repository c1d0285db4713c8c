/*
 * Other than on macOS, reads the link /proc/self/exe; a failed read returns an IoError built from
 * the error code's value.
 */
#if !defined(__APPLE__)
#include <cerrno>
#include <system_error>

#include "platform/current_exe.hpp"

namespace launcher::platform {

files::IoResult<std::filesystem::path> current_exe() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(files::IoError::from_errno(error.value()));
  return path;
}

}  // namespace launcher::platform
#endif
