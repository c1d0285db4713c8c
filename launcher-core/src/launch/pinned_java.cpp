/*
 * Holds the path of a Java executable that was a regular file when opened. A separate static check
 * rehashes any path against an expected SHA-256, so it can run right before each use without
 * trusting the earlier open.
 */
#include "launch/pinned_java.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "launch/file_digest_stream.hpp"

namespace launcher::launch {

std::expected<PinnedJava, CoreError> PinnedJava::open(std::filesystem::path path) {
  struct stat status {};
  // stat follows links, so a link to a regular file is accepted; a directory and a missing path
  // get the same message.
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::unexpected(CoreError::io(fmt::format("java is not a file: {}", path.string())));
  }
  return PinnedJava(std::move(path));
}

std::expected<void, CoreError> PinnedJava::verify_hash(const std::filesystem::path& path,
                                                       std::string_view expected_sha256,
                                                       std::string_view operation_id) {
  // Every failure, an unreadable file included, is the same mismatch kind against
  // "runtime:bin/java".
  auto mismatch = [&](std::string found) {
    return CoreError::verification_mismatch(
        std::string(operation_id), fmt::format("runtime:{}", runtime_java_name),
        fmt::format("sha256={}", expected_sha256), std::move(found));
  };
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(mismatch(fmt::format("unreadable: {}", fd.error().text())));
  auto digest = stream_digest(fd->get());
  if (!digest) {
    return std::unexpected(mismatch(fmt::format("unreadable: {}", digest.error().read->text())));
  }
  // A plain string comparison: the expected hash must have exactly the case and form of
  // stream_digest's hex output.
  if (digest->sha256 != expected_sha256) {
    return std::unexpected(mismatch(fmt::format("sha256={}", digest->sha256)));
  }
  return {};
}

}  // namespace launcher::launch
