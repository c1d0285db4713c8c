/*
 * Tests IoError, which either keeps an OS error number and derives a kind from it or carries a
 * kind and message of its own, and its conversion into CoreError.
 */
#include "files/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace launcher::files {
namespace {

// Both EACCES and EPERM map to PermissionDenied, and an unmapped code such as EPROTO becomes
// Other; the text is the system message followed by "(os error N)".
TEST(IoErrorTest, SystemErrorsKeepTheirNumberAndDeriveTheirKind) {
  struct Case {
    int code;
    IoErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {EACCES, IoErrorKind::PermissionDenied, "Permission denied (os error 13)"},
      {EPERM, IoErrorKind::PermissionDenied, "Operation not permitted (os error 1)"},
      {EEXIST, IoErrorKind::AlreadyExists, "File exists (os error 17)"},
      {ENOTDIR, IoErrorKind::NotADirectory, "Not a directory (os error 20)"},
      {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty, "Directory not empty (os error 39)"},
      {ELOOP, IoErrorKind::FilesystemLoop, "Too many levels of symbolic links (os error 40)"},
      {EPROTO, IoErrorKind::Other, "Protocol error (os error 71)"},
  };
  for (const auto& c : cases) {
    const IoError error = IoError::from_errno(c.code);
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_EQ(error.text(), c.text);
    EXPECT_EQ(error.os_code(), c.code);
  }
}

// Without an OS number the text is exactly the given message.
TEST(IoErrorTest, OwnFailuresCarryTheirMessageAlone) {
  const IoError error(IoErrorKind::InvalidInput, "empty artifact path");
  EXPECT_EQ(error.kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(error.text(), "empty artifact path");
  EXPECT_FALSE(error.os_code().has_value());
}

// The conversion matches CoreError's own errno form and prefixes "io error: " to the text.
TEST(IoErrorTest, BecomesTheIoVariantWithItsText) {
  EXPECT_EQ(IoError::from_errno(ENOENT).to_core_error(), CoreError::from_errno(ENOENT));
  EXPECT_EQ(IoError(IoErrorKind::NotFound, "no regular directory at /x").to_core_error().message(),
            "io error: no regular directory at /x");
}

}  // namespace
}  // namespace launcher::files
