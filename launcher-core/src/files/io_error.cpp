/*
 * Turns a system error number into an IoError. io_error_kind_of sorts the number into a kind, and
 * from_errno pairs that kind with the system's message, the number in parentheses after it, and
 * the number kept as the error's code. last_os_error reads errno at the moment it is called, so it
 * must come before any other call that could overwrite errno.
 */
#include "files/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace launcher::files {

// Some kinds take more than one number: EACCES and EPERM, ENOSPC and EDQUOT, EBUSY and ETXTBSY,
// ENOSYS and EOPNOTSUPP. Any number not listed, zero included, becomes Other.
IoErrorKind io_error_kind_of(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    case ELOOP:
      return IoErrorKind::FilesystemLoop;
    case ENOSPC:
    case EDQUOT:
      return IoErrorKind::StorageFull;
    case EXDEV:
      return IoErrorKind::CrossesDevices;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoErrorKind::InvalidFilename;
    case EBUSY:
    case ETXTBSY:
      return IoErrorKind::ResourceBusy;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int code) {
  // system_category's message is the system's own text, taken without strerror's shared buffer.
  return IoError(io_error_kind_of(code),
                 fmt::format("{} (os error {})", std::system_category().message(code), code), code);
}

IoError IoError::last_os_error() {
  return from_errno(errno);
}

}  // namespace launcher::files
