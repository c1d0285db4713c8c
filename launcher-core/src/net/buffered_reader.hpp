// The buffered read side of one non-blocking socket: bytes are taken one at a time from an
// 8 KiB buffer that is refilled from the socket when empty, each refill waiting no later than
// the caller's deadline. Owned by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/deadline.hpp"

namespace launcher::net {

inline constexpr std::size_t read_buffer_size = 8192;

class BufferedReader {
 public:
  // `fd` stays owned by the caller and must outlive the reader.
  explicit BufferedReader(int fd) : fd_(fd) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  enum class Status : std::uint8_t { byte, end_of_stream, timed_out, failed };
  struct Next {
    Status status;
    unsigned char byte = 0;
    int error = 0;  // errno for `failed`
  };
  Next next_byte(const Deadline& deadline);

  // Whether bytes are waiting in the buffer (a read would not touch the socket).
  bool has_buffered() const { return pos_ < len_; }
  int fd() const { return fd_; }

 private:
  Next refill(const Deadline& deadline);

  int fd_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  unsigned char buffer_[read_buffer_size];
};

}  // namespace launcher::net
