/*
 * Takes and releases the settings lock with `flock` on a lock file that is created in the settings
 * directory when missing.
 */
#include "settings/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace launcher::settings {

std::expected<SettingsLock, CoreError> SettingsLock::acquire(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(CoreError::from_system_error(ec));
  const auto path = dir / lock_file_name;
  files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(CoreError::from_errno(errno));
  // A wait cut short by a signal (EINTR) is retried; any other failure is returned, and dropping
  // the descriptor closes the file.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(CoreError::from_errno(errno));
  }
  return SettingsLock(std::move(fd));
}

SettingsLock::~SettingsLock() {
  if (fd_.valid()) (void)::flock(fd_.get(), LOCK_UN);
}

}  // namespace launcher::settings
