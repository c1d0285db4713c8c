/*
 * Looks up the readiness acknowledgement a client writes under its nonce and compares it with what
 * the launch expects. A nonce must pass the character check before any path is built from it. The
 * file is then read through an open that refuses a final symbolic link and does not block, and is
 * accepted only as a regular file within the size bound. The codec parses it. Every failure
 * collapses into "none", so a caller polling acknowledged just keeps waiting.
 */
#include "launch/ack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/unique_fd.hpp"

// Emits the codec instantiation for AckPayload that the header declares extern.
LAUNCHER_CODEC_INSTANTIATE(launcher::launch::AckPayload);

namespace launcher::launch {

namespace {

constexpr std::string_view ack_file_suffix = ".ack.json";

// No '.', '/' or other character is allowed, so a usable nonce names a file directly inside the
// acknowledgement directory.
bool is_nonce_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The whole file when it is a regular one within the bound; none for anything else.
std::optional<std::string> read_bounded_regular(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOFOLLOW makes the open fail
  // when the last component is a link.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  // fstat runs on the open descriptor, so the type is checked on the very file that is then read.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // An oversized file is rejected before any byte is read; the loop below enforces the bound again
  // on what arrives.
  if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > ack_file_max_bytes) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than treated as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // The file may grow after the size check; the bound holds for what is read.
    if (bytes.size() + static_cast<std::size_t>(n) > ack_file_max_bytes) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

codec::ReadResult<AckPayload> read_ack_payload(std::string_view text) {
  return codec::from_text<AckPayload>(text);
}

bool nonce_usable_in_file_name(std::string_view nonce) {
  // An empty nonce would leave only the suffix as the file name.
  if (nonce.empty()) return false;
  for (char c : nonce) {
    if (!is_nonce_char(c)) return false;
  }
  return true;
}

std::filesystem::path ack_file_path(const std::filesystem::path& ack_dir, std::string_view nonce) {
  std::string name(nonce);
  name += ack_file_suffix;
  return ack_dir / name;
}

std::optional<AckPayload> read_ack_file(const std::filesystem::path& ack_dir,
                                        std::string_view nonce) {
  if (!nonce_usable_in_file_name(nonce)) return std::nullopt;
  auto bytes = read_bounded_regular(ack_file_path(ack_dir, nonce));
  if (!bytes) return std::nullopt;
  auto payload = read_ack_payload(*bytes);
  // A parse error is dropped; the caller only learns that no usable acknowledgement exists yet.
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

bool acknowledged(const std::filesystem::path& ack_dir, const AckPayload& expected) {
  const auto found = read_ack_file(ack_dir, expected.nonce);
  // All four fields must match. A file with the right nonce but another game, channel or version
  // does not count.
  return found && *found == expected;
}

}  // namespace launcher::launch
