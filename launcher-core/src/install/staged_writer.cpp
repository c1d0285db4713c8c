/*
 * A worker thread takes filled buffers from a queue, writes each one whole to the descriptor,
 * feeds it to a SHA-256 and returns it to a free list. The producer's `push` either copies into a
 * reused or new buffer or swaps its own vector in. Both wait while their limit is reached.
 * `finish` sets closing, joins the worker and returns the hex digest or the first write failure.
 */
#include "install/staged_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "crypto/sha256.hpp"

namespace launcher::install {
namespace {

// Enough to keep the writer busy while the network delivers the next chunks (a megabyte of the
// network's chunks).
constexpr std::size_t buffer_count = 8;

std::expected<void, files::IoError> write_whole(int fd, std::span<const std::byte> bytes) {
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

StagedWriter::StagedWriter(int fd) : fd_(fd), worker_([this] { run(); }) {}

StagedWriter::~StagedWriter() {
  (void)finish();
}

std::expected<void, files::IoError> StagedWriter::push(std::span<const std::byte> bytes) {
  std::unique_lock lock(mutex_);
  // This push proceeds once a spent buffer can be reused or fewer than eight copy buffers exist,
  // so at most eight buffers are ever made for copies.
  changed_.wait(lock, [&] { return failure_ || !free_.empty() || buffers_ < buffer_count; });
  if (failure_) return std::unexpected(*failure_);
  std::vector<std::byte> buffer;
  if (!free_.empty()) {
    buffer = std::move(free_.back());
    free_.pop_back();
  } else {
    ++buffers_;
  }
  buffer.assign(bytes.begin(), bytes.end());
  full_.push_back(std::move(buffer));
  changed_.notify_all();
  return {};
}

std::expected<void, files::IoError> StagedWriter::push(std::vector<std::byte>& buffer) {
  std::unique_lock lock(mutex_);
  // This push brings its own buffer, so it bounds only the queue length and not the number of
  // buffers made.
  changed_.wait(lock, [&] { return failure_ || full_.size() < buffer_count; });
  if (failure_) return std::unexpected(*failure_);
  std::vector<std::byte> spent;
  if (!free_.empty()) {
    spent = std::move(free_.back());
    free_.pop_back();
    spent.clear();
  }
  full_.push_back(std::exchange(buffer, std::move(spent)));
  changed_.notify_all();
  return {};
}

std::expected<std::string, files::IoError> StagedWriter::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (failure_) return std::unexpected(*failure_);
  return digest_;
}

void StagedWriter::run() {
  crypto::Sha256 hasher;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !full_.empty() || closing_; });
    if (full_.empty()) break;
    auto buffer = std::move(full_.front());
    full_.pop_front();
    // After a failure, queued buffers are still drained and recycled without being written, so a
    // producer blocked in `push` wakes and sees the failure.
    if (!failure_) {
      lock.unlock();
      auto written = write_whole(fd_, buffer);
      if (written) hasher.update(buffer);
      lock.lock();
      if (!written) failure_ = written.error();
    }
    free_.push_back(std::move(buffer));
    changed_.notify_all();
  }
  digest_ = hasher.finish_hex();
}

}  // namespace launcher::install
