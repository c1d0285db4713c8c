#include "install/verified_download.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "crypto/sha256.hpp"
#include "files/io_error.hpp"
#include "platform/full_flush.hpp"

namespace launcher::install {
namespace {

using Clock = std::chrono::steady_clock;

std::expected<void, files::IoError> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files::IoError::last_os_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::expected<void, CoreError> fetch_verified(const ArtifactFetch& fetcher,
                                              const DownloadTarget& target,
                                              const std::atomic<bool>& cancel,
                                              std::string_view operation_id, int file,
                                              const DownloadProgress* progress) {
  const std::string expected =
      "size=" + std::to_string(target.size) + "/sha256=" + std::string(target.sha256);
  const auto mismatch = [&](std::string found) {
    return CoreError::verification_mismatch(std::string(operation_id), std::string(target.name),
                                            expected, std::move(found));
  };
  std::uint64_t count = 0;
  crypto::Sha256 hasher;
  // Two intervals back, so the first chunk is always reported.
  Clock::time_point last_report = Clock::now() - 2 * progress_interval;
  std::optional<std::uint64_t> last_reported;

  const ChunkSink sink = [&](std::span<const std::byte> chunk) -> std::expected<void, CoreError> {
    if (cancel.load()) return std::unexpected(CoreError::cancelled(std::string(operation_id)));
    count += chunk.size();
    if (count > target.size) {
      return std::unexpected(
          mismatch("size>" + std::to_string(target.size) + " (stream exceeded declared size)"));
    }
    if (auto written = write_all(file, chunk); !written) {
      return std::unexpected(CoreError::io("staged file write failed: " + written.error().text()));
    }
    hasher.update(chunk);
    const auto now = Clock::now();
    if (now >= last_report && now - last_report >= progress_interval) {
      last_report = now;
      if (progress != nullptr && *progress) (*progress)(count, target.size);
      last_reported = count;
    }
    return {};
  };
  const FetchCancel fetch_cancel{cancel, operation_id};
  if (auto fetched = fetcher.fetch(target.url, sink, &fetch_cancel); !fetched) return fetched;

  if (count != target.size) {
    return std::unexpected(mismatch("size=" + std::to_string(count) + " of " +
                                    std::to_string(target.size) +
                                    " declared bytes (short stream)"));
  }
  const std::string digest = hasher.finish_hex();
  if (digest != target.sha256) {
    return std::unexpected(mismatch("size=" + std::to_string(count) + "/sha256=" + digest));
  }
  if (last_reported != count && progress != nullptr && *progress) (*progress)(count, target.size);
  if (auto synced = platform::full_flush(file); !synced) {
    return std::unexpected(CoreError::io("staged file sync failed: " + synced.error().text()));
  }
  return {};
}

}  // namespace launcher::install
