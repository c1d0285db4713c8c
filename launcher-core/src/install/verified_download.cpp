/*
 * Streams one artifact through the fetcher into a staged file the caller owns, and checks it on
 * the way. The chunk sink runs on the thread that receives chunks. It honours the cancel flag and
 * refuses a chunk that would carry the count past the declared size before queuing it. It hands
 * the chunk to StagedWriter and throttles progress reports. After the fetch, finish() drains the
 * writer so that a write error outranks the fetch result. Then come, in order, the short-stream
 * check, the digest comparison, a final progress report and the full flush.
 */
#include "install/verified_download.hpp"

#include <optional>

#include "files/io_error.hpp"
#include "install/staged_writer.hpp"
#include "platform/full_flush.hpp"

namespace launcher::install {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by a failed push and a failed finish, so both read as one Io error with the same prefix.
CoreError write_failed(const files::IoError& error) {
  return CoreError::io("staged file write failed: " + error.text());
}

}  // namespace

std::expected<void, CoreError> fetch_verified(const ArtifactFetch& fetcher,
                                              const DownloadTarget& target,
                                              const std::atomic<bool>& cancel,
                                              std::string_view operation_id, int file,
                                              const DownloadProgress* progress) {
  // The expected side of every mismatch; for a size of 1024 and digest d it reads
  // "size=1024/sha256=d".
  const std::string expected =
      "size=" + std::to_string(target.size) + "/sha256=" + std::string(target.sha256);
  const auto mismatch = [&](std::string found) {
    return CoreError::verification_mismatch(std::string(operation_id), std::string(target.name),
                                            expected, std::move(found));
  };
  std::uint64_t count = 0;
  StagedWriter writer(file);
  // Two intervals back, so the first chunk is always reported.
  Clock::time_point last_report = Clock::now() - 2 * progress_interval;
  std::optional<std::uint64_t> last_reported;

  const ChunkSink sink = [&](const Chunk& chunk) -> std::expected<void, CoreError> {
    if (cancel.load()) return std::unexpected(CoreError::cancelled(std::string(operation_id)));
    // The count is raised before the check, so the crossing chunk is never pushed. With a declared
    // 1000, a count of 900 and a chunk of 200, the sum is 1100 > 1000 and the download fails.
    count += chunk.bytes().size();
    if (count > target.size) {
      return std::unexpected(
          mismatch("size>" + std::to_string(target.size) + " (stream exceeded declared size)"));
    }
    auto queued =
        chunk.buffer() != nullptr ? writer.push(*chunk.buffer()) : writer.push(chunk.bytes());
    if (!queued) {
      return std::unexpected(write_failed(queued.error()));
    }
    const auto now = Clock::now();
    // A report needs at least 250 ms since the last one. last_reported is updated even with no
    // callback, so the final report at the end is not repeated.
    if (now >= last_report && now - last_report >= progress_interval) {
      last_report = now;
      if (progress != nullptr && *progress) (*progress)(count, target.size);
      last_reported = count;
    }
    return {};
  };
  const FetchCancel fetch_cancel{cancel, operation_id};
  // The same flag goes to the fetcher, so cancellation also interrupts the wait for the next
  // chunk.
  const auto fetched = fetcher.fetch(target.url, sink, &fetch_cancel);
  // Whatever was accepted is on file before anything is decided; a failed write came first.
  auto digest = writer.finish();
  if (!digest) return std::unexpected(write_failed(digest.error()));
  if (!fetched) return fetched;

  if (count != target.size) {
    return std::unexpected(mismatch("size=" + std::to_string(count) + " of " +
                                    std::to_string(target.size) +
                                    " declared bytes (short stream)"));
  }
  // Compared as exact text, so the declared digest must match the writer's form character for
  // character.
  if (*digest != target.sha256) {
    return std::unexpected(mismatch("size=" + std::to_string(count) + "/sha256=" + *digest));
  }
  // Only sent when the last throttled report did not already carry the final count.
  if (last_reported != count && progress != nullptr && *progress) (*progress)(count, target.size);
  // Flushed only after both checks pass, so a success means the verified bytes are on stable
  // storage.
  if (auto synced = platform::full_flush(file); !synced) {
    return std::unexpected(CoreError::io("staged file sync failed: " + synced.error().text()));
  }
  return {};
}

}  // namespace launcher::install
