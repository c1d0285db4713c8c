// The log pumps of the instance monitor: each reads one of the client's output streams, cuts it
// into bounded lines, redacts them, appends them to the client log and keeps the most recent in
// a bounded tail.
//
// The two pumps of one monitor share the log sink and the tail, each behind its own mutex; a pump
// never holds both. `truncate_one_line` is pure and runs anywhere.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/log_sink.hpp"

namespace launcher::monitor {

// Bounds of a pump's line and of the tail.
inline constexpr std::size_t pump_read_bytes = 8192;
inline constexpr std::size_t max_line_bytes = 65536;  // the line end included
inline constexpr std::string_view truncated_marker = "[...truncated]";
inline constexpr std::size_t tail_max_lines = 200;
inline constexpr std::size_t tail_max_bytes = 65536;  // each line counted with one byte more

// The most recent lines, oldest first, within both tail bounds after every append.
class TailBuf {
 public:
  void append(std::string line);
  // The lines joined with "\n", no final line end.
  std::string joined() const;
  std::size_t line_count() const { return lines_.size(); }
  std::size_t byte_total() const { return bytes_; }

 private:
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
};

struct LockedLogSink {
  explicit LockedLogSink(logging::LogSink s) : sink(std::move(s)) {}
  std::mutex mutex;
  logging::LogSink sink;
};

struct LockedTail {
  std::mutex mutex;
  TailBuf tail;
};

// Runs until the stream ends (end of file or a failed read at the start of a line), then closes
// `fd`. A failed log write is logged as a warning and the line still reaches the tail.
void pump_stream(int fd, LockedLogSink& sink, LockedTail& tail, const std::string& instance_id);

// ": " and the text's words joined by single spaces, cut to at most `max_bytes` whole characters
// with "…" appended when cut; empty for a text of whitespace only.
std::string truncate_one_line(std::string_view text, std::size_t max_bytes);

}  // namespace launcher::monitor
