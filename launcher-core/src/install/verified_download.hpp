// Downloads one artifact straight into a staged file while verifying it: the running count may
// never pass the declared size (the chunk that would is not written), the SHA-256 is computed as
// the bytes pass, the cancel flag is honoured at every chunk and while waiting for one, and
// progress is reported at most every 250 ms plus once with the final count. Success means the file
// holds exactly the declared bytes with the declared digest, flushed to stable storage.
//
// The staged file is the caller's: it is neither created, truncated nor removed here, and after a
// failure it keeps the chunks written before it.
//
// Threads: blocks the calling thread, which receives the chunks and reports progress, while a
// thread of its own writes and hashes them (joined before the call returns). Several downloads may
// share a fetcher, a cancel flag and a progress callback, which must then be safe to call
// concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "install/artifact_fetch.hpp"

namespace launcher::install {

// What is fetched and what it must be.
struct DownloadTarget {
  std::string_view name;    // for error reports
  std::string_view url;     // fetched
  std::string_view sha256;  // expected digest, 64 lower-case hexadecimal characters
  std::uint64_t size = 0;   // declared byte count
};

// Called with (bytes so far, declared size).
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

inline constexpr std::chrono::milliseconds progress_interval{250};

// Failures: Cancelled {operation_id}; VerificationMismatch {operation_id, name, expected
// "size={}/sha256={}", found "size>{} (stream exceeded declared size)" | "size={} of {} declared
// bytes (short stream)" | "size={}/sha256={}"}; Io "staged file write failed: {}"; Io "staged file
// sync failed: {}"; the fetcher's own errors unchanged.
std::expected<void, CoreError> fetch_verified(const ArtifactFetch& fetcher,
                                              const DownloadTarget& target,
                                              const std::atomic<bool>& cancel,
                                              std::string_view operation_id, int file,
                                              const DownloadProgress* progress = nullptr);

}  // namespace launcher::install
