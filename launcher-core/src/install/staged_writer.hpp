// Writes a download's chunks to its staged file and hashes them on a thread of its own, so that
// receiving the next chunk overlaps with storing and hashing the last. A chunk is taken over with
// the buffer that holds it when the caller can give it away, else copied into a reused buffer;
// when a few are in flight the caller waits (memory stays bounded). After a failed write nothing
// more is written, and the failure is reported by the next `push` and by `finish`.
//
// Threads: one producer thread calls `push` and `finish`; the writer thread is owned and always
// joined, by `finish` or the destructor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "files/io_error.hpp"

namespace launcher::install {

class StagedWriter {
 public:
  explicit StagedWriter(int fd);
  ~StagedWriter();
  StagedWriter(const StagedWriter&) = delete;
  StagedWriter& operator=(const StagedWriter&) = delete;

  // Queues a copy of `bytes`; returns the write failure once there is one.
  std::expected<void, files::IoError> push(std::span<const std::byte> bytes);

  // Queues the whole of `buffer` without copying it: `buffer` is left holding a spent buffer
  // (empty, its capacity kept for the caller's next chunk) or an empty one. Returns the write
  // failure once there is one, and then leaves `buffer` as it was.
  std::expected<void, files::IoError> push(std::vector<std::byte>& buffer);

  // Waits until every queued chunk is written; the SHA-256 of everything written, or the failure.
  std::expected<std::string, files::IoError> finish();

 private:
  void run();

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::byte>> full_;
  std::vector<std::vector<std::byte>> free_;
  std::size_t buffers_ = 0;  // made for copies
  bool closing_ = false;
  std::optional<files::IoError> failure_;
  std::string digest_;
  std::thread worker_;
};

}  // namespace launcher::install
