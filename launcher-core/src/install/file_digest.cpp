#include "install/file_digest.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "crypto/sha256.hpp"
#include "files/cap_dir_files.hpp"

namespace launcher::install {
namespace {

constexpr std::size_t digest_read_block = 64 * 1024;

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
  std::vector<std::byte> buffer(digest_read_block);
  for (;;) {
    const ssize_t got = ::read(file->get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_failed(files::IoError::last_os_error()));
    }
    if (got == 0) break;
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
    result.size += static_cast<std::uint64_t>(got);
  }
  result.sha256 = hasher.finish_hex();
  return result;
}

}  // namespace launcher::install
