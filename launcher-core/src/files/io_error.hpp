// A system I/O error value: a kind callers may branch on and the text a user sees.
//
// The held-directory layer and the platform layer report every failure as an `IoError`. Failures
// the system reports keep their error number and the kind derived from it; failures the core makes
// itself carry a kind and their own message. At a module boundary an `IoError` becomes the `Io`
// variant of `CoreError`, keeping only its text. A plain value; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "error.hpp"

namespace launcher::files {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StorageFull,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ResourceBusy,
  Interrupted,
  WouldBlock,
  TimedOut,
  Unsupported,
  OutOfMemory,
  Other,
};

class IoError {
 public:
  // A failure made by the core itself: `message` is the whole text.
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // A failure the system reported with error number `code`.
  static IoError from_errno(int code);
  // The failure the system left in `errno`.
  static IoError last_os_error();

  IoErrorKind kind() const { return kind_; }
  // The system's error number; absent for the core's own failures.
  std::optional<int> os_code() const { return os_code_; }
  // The core's own message, or the system's message followed by " (os error {code})".
  const std::string& text() const { return message_; }

  // The `Io` variant of `CoreError` with this error's text.
  CoreError to_core_error() const { return CoreError::io(message_); }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, std::string message, int code)
      : kind_(kind), message_(std::move(message)), os_code_(code) {}

  IoErrorKind kind_;
  std::string message_;
  std::optional<int> os_code_;
};

// The kind the platform gives a system error number.
IoErrorKind io_error_kind_of(int code);

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace launcher::files
