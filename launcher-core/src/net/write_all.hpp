// Writing every byte of a buffer to a non-blocking socket before a deadline. Never raises
// SIGPIPE: a peer that has gone is a failure with EPIPE. Any thread that owns the write side.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/deadline.hpp"

namespace launcher::net {

enum class WriteStatus : std::uint8_t { written, timed_out, failed };
struct WriteOutcome {
  WriteStatus status;
  int error = 0;  // errno for `failed`
};

WriteOutcome write_all(int fd, std::string_view bytes, const Deadline& deadline);

}  // namespace launcher::net
