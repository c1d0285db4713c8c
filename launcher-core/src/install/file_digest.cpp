/*
 * Hashes a held file in one pass, reporting its byte count and hex SHA-256. The file is opened
 * read-only through `open_checked`, and each failure carries the same "verify read failed" prefix.
 */
#include "install/file_digest.hpp"

#include <limits>

#include "crypto/sha256.hpp"
#include "files/cap_dir_files.hpp"
#include "files/digest_read.hpp"

namespace launcher::install {
namespace {

CoreError read_failed(const files::IoError& error) {
  return CoreError::io("verify read failed: " + error.text());
}

}  // namespace

std::expected<FileDigest, CoreError> stream_cap_file_sha256(const files::CapDir& dir,
                                                            std::string_view rel) {
  auto file = files::open_checked(dir, rel, false);
  if (!file) return std::unexpected(read_failed(file.error()));
  crypto::Sha256 hasher;
  FileDigest result;
  const auto count =
      files::hash_fd_prefix(file->get(), std::numeric_limits<std::uint64_t>::max(), hasher);
  if (!count) return std::unexpected(read_failed(count.error()));
  result.size = *count;
  result.sha256 = hasher.finish_hex();
  return result;
}

}  // namespace launcher::install
