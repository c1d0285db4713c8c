/*
 * Reads and writes line-delimited protocol frames. Reading pulls bytes one at a time from a
 * buffered reader under a deadline, stops at the line feed, the byte bound or end of stream, and
 * checks the finished line as UTF-8. Writing serialises a record, adds the line feed and hands the
 * whole frame to a deadline-bounded write. drop_rest_of_line lets the caller resynchronise after
 * an over-size frame.
 */
#include "owner/framing.hpp"

#include <fmt/format.h>

#include "net/write_all.hpp"
#include "text/duration_text.hpp"

namespace launcher::owner {
namespace {

constexpr std::string_view framing_command = "framing";
constexpr std::size_t initial_frame_capacity = 128;

// Shared by send_envelope and send_event, so both frame kinds are built and written the same way.
template <class T>
std::expected<void, CoreError> send_record(int fd, const T& record,
                                           std::chrono::nanoseconds limit) {
  std::string frame;
  frame.reserve(initial_frame_capacity);
  codec::append_text(frame, record);
  frame.push_back('\n');
  return write_frame(fd, frame, limit);
}

}  // namespace

std::optional<std::string> utf8_fault(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // The first continuation byte gets a narrower range for some lead bytes. This is what rules
    // out overlong forms, surrogates and code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      // E0 needs A0..BF and ED needs 80..9F. This excludes three-byte overlongs and the surrogates
      // D800..DFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      // F0 needs 90..BF and F4 needs 80..8F. This excludes four-byte overlongs and anything past
      // U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Covers stray continuation bytes 80..BF, the overlong leads C0 and C1, and F5..FF.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // The longest valid prefix of the sequence decides the description.
    std::size_t good = 1;
    while (good < width) {
      // Running out of input on a prefix that is valid so far is "incomplete". E.g. E2 82 at the
      // end gives "incomplete ... from index 0".
      if (i + good >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char b = p[i + good];
      // The byte that breaks the sequence sets the count to the bytes that were valid. E.g. E2 82
      // 28 gives "sequence of 2 bytes", while E2 28 gives "of 1 bytes".
      const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
      ++good;
    }
    i += width;
  }
  return std::nullopt;
}

std::expected<FrameRead, CoreError> read_bounded_line(net::BufferedReader& reader,
                                                      std::size_t bound,
                                                      const net::Deadline& deadline) {
  using S = net::BufferedReader::Status;
  std::string line;
  bool ended = false;
  while (!ended) {
    const auto next = reader.next_byte(deadline);
    if (next.status == S::timed_out) return FrameRead{FrameRead::Status::timed_out, {}};
    if (next.status == S::failed) return std::unexpected(CoreError::from_errno(next.error));
    if (next.status == S::end_of_stream) {
      // A last line without its line feed still counts as a frame.
      if (line.empty()) return FrameRead{FrameRead::Status::end_of_stream, {}};
      break;
    }
    if (next.byte == '\n') {
      ended = true;
      continue;
    }
    line.push_back(static_cast<char>(next.byte));
    // The check follows the push, so a line of exactly `bound` bytes passes. Byte bound + 1 fails
    // at once and leaves the rest of the line unread.
    if (line.size() > bound) return std::unexpected(frame_size_error(bound));
  }
  // UTF-8 is checked only on a complete line, so an over-size error takes precedence over an
  // encoding error.
  if (auto fault = utf8_fault(line)) {
    return std::unexpected(CoreError::invalid_argument(std::string(framing_command),
                                                       "invalid UTF-8 in frame: " + *fault));
  }
  return FrameRead{FrameRead::Status::frame, std::move(line)};
}

CoreError frame_size_error(std::size_t bound) {
  return CoreError::invalid_argument(
      std::string(framing_command), fmt::format("frame size limit exceeded (max {} bytes)", bound));
}

std::expected<FrameRead, CoreError> drop_rest_of_line(net::BufferedReader& reader,
                                                      const net::Deadline& deadline) {
  using S = net::BufferedReader::Status;
  // Bytes are discarded one by one under the same deadline. A timeout leaves the stream partway
  // through the line.
  while (true) {
    const auto next = reader.next_byte(deadline);
    switch (next.status) {
      case S::byte:
        if (next.byte == '\n') return FrameRead{FrameRead::Status::frame, {}};
        break;
      case S::end_of_stream:
        return FrameRead{FrameRead::Status::end_of_stream, {}};
      case S::timed_out:
        return FrameRead{FrameRead::Status::timed_out, {}};
      case S::failed:
        return std::unexpected(CoreError::from_errno(next.error));
    }
  }
}

std::expected<void, CoreError> write_frame(int fd, std::string_view bytes,
                                           std::chrono::nanoseconds limit) {
  const auto outcome = net::write_all(fd, bytes, net::Deadline::after(limit));
  switch (outcome.status) {
    case net::WriteStatus::written:
      return {};
    case net::WriteStatus::timed_out:
      return std::unexpected(CoreError::ipc_error(
          fmt::format("IPC write timed out after {}; peer treated as disconnected",
                      text::short_duration(limit))));
    case net::WriteStatus::failed:
      break;
  }
  // The OS text is the first field of the error built from the saved errno.
  return std::unexpected(CoreError::ipc_error("IPC write failed: " +
                                              CoreError::from_errno(outcome.error).fields()[0]));
}

std::expected<void, CoreError> send_envelope(int fd,
                                             const api::ResponseEnvelope<nlohmann::ordered_json>& e,
                                             std::chrono::nanoseconds limit) {
  return send_record(fd, e, limit);
}

std::expected<void, CoreError> send_event(int fd, const api::SequencedEvent& event,
                                          std::chrono::nanoseconds limit) {
  return send_record(fd, event, limit);
}

}  // namespace launcher::owner
