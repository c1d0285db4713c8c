// Frames of the owner protocol: one compact JSON value per line, ended by a line feed.
//
// The daemon reads a frame of at most a given number of content bytes (65,536 on every
// connection) and writes each frame whole within its write limit (5 s). A frame over the cap is
// refused as soon as its first byte over the bound arrives, so the peer can be answered at once;
// the rest of that line stays in the stream until the caller drops it. Used by the owning
// connection's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/envelope.hpp"
#include "api/events.hpp"
#include "error.hpp"
#include "net/buffered_reader.hpp"
#include "net/deadline.hpp"

namespace launcher::owner {

inline constexpr std::size_t frame_cap = 65536;
inline constexpr std::chrono::seconds default_write_limit{5};

struct FrameRead {
  enum class Status : std::uint8_t { frame, end_of_stream, timed_out };
  Status status;
  std::string text;  // the frame without its line feed; a carriage return stays
};

// Reads one frame. End of stream with bytes buffered gives those bytes as the last frame.
// Errors: `frame_size_error(bound)` when the line passes the bound (nothing after the byte that
// broke it is taken), `InvalidArgument` {"framing", "invalid UTF-8 in frame: {fault}"}, and `Io`
// for a failed socket read.
std::expected<FrameRead, CoreError> read_bounded_line(net::BufferedReader& reader,
                                                      std::size_t bound,
                                                      const net::Deadline& deadline);

// `InvalidArgument` {"framing", "frame size limit exceeded (max {bound} bytes)"}.
CoreError frame_size_error(std::size_t bound);

// Drops the rest of a line up to and including its line feed. Gives `frame` once the line feed
// is taken (the text stays empty), or end of stream, or timed out; `Io` for a failed socket read.
std::expected<FrameRead, CoreError> drop_rest_of_line(net::BufferedReader& reader,
                                                      const net::Deadline& deadline);

// Writes all of `bytes` (line feed included) within `limit`. `IpcError` "IPC write timed out
// after {limit}; peer treated as disconnected" or "IPC write failed: {os text}".
std::expected<void, CoreError> write_frame(int fd, std::string_view bytes,
                                           std::chrono::nanoseconds limit);

// Serialises the envelope (compact, keys success, operation_id, data, error, the last three only
// when present), appends the line feed and writes it with `write_frame`.
std::expected<void, CoreError> send_envelope(int fd,
                                             const api::ResponseEnvelope<nlohmann::ordered_json>& e,
                                             std::chrono::nanoseconds limit);
// The same for one event frame.
std::expected<void, CoreError> send_event(int fd, const api::SequencedEvent& event,
                                          std::chrono::nanoseconds limit);

// The first fault of `bytes` as UTF-8, described as "invalid utf-8 sequence of {n} bytes from
// index {i}" or "incomplete utf-8 byte sequence from index {i}"; none when the text is valid.
std::optional<std::string> utf8_fault(std::string_view bytes);

}  // namespace launcher::owner
