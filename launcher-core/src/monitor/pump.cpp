/*
 * Turns a pipe into log lines. Reads come in buffer-sized chunks, and leftover bytes carry from
 * one line to the next. Each line is capped at max_line_bytes and stripped of trailing newlines
 * and carriage returns, with a marker added when truncated. It is then decoded lossily, redacted,
 * and written to the sink and the tail under their separate locks. TailBuf keeps only the newest
 * lines within both of its bounds. truncate_one_line collapses whitespace and cuts at a character
 * boundary.
 */
#include "monitor/pump.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "files/unique_fd.hpp"
#include "monitor/char_classes.hpp"
#include "monitor/redact.hpp"
#include "supervise/short_id.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::monitor {

void TailBuf::append(std::string line) {
  // Each line is charged one extra byte for the newline that joined() puts between lines.
  bytes_ += line.size() + 1;
  lines_.push_back(std::move(line));
  // The oldest lines are evicted until both bounds hold. A single line longer than tail_max_bytes
  // evicts itself, leaving the tail empty.
  while (!lines_.empty() && (bytes_ > tail_max_bytes || lines_.size() > tail_max_lines)) {
    const std::size_t dropped = lines_.front().size() + 1;
    bytes_ = bytes_ >= dropped ? bytes_ - dropped : 0;
    lines_.pop_front();
  }
}

std::string TailBuf::joined() const {
  std::string out;
  for (const auto& line : lines_) {
    // A newline goes before every line except the first, so lines "" and "a" join as "\na".
    if (!out.empty() || &line != &lines_.front()) out += '\n';
    out += line;
  }
  return out;
}

void pump_stream(int fd, LockedLogSink& sink, LockedTail& tail, const std::string& instance_id) {
  // Takes ownership of the descriptor, which is closed on return.
  files::UniqueFd stream(fd);
  std::array<char, pump_read_bytes> buffer;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string line;
  line.reserve(pump_read_bytes);
  for (;;) {
    line.clear();
    bool truncated = false;
    bool seen = false;
    bool ended = false;
    for (;;) {
      if (begin == end) {
        ssize_t n;
        do {
          n = ::read(stream.get(), buffer.data(), buffer.size());
        } while (n < 0 && errno == EINTR);
        // End-of-file and a read error both end the stream.
        if (n <= 0) {
          ended = true;
          break;
        }
        begin = 0;
        end = static_cast<std::size_t>(n);
      }
      const char* start = buffer.data() + begin;
      const void* newline = std::memchr(start, '\n', end - begin);
      const std::size_t segment =
          newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1
                  : end - begin;
      seen = true;
      // line never exceeds max_line_bytes, so room cannot underflow. With a cap of 10, a 25-byte
      // line keeps its first 10 bytes, and the rest is consumed and dropped up to its newline.
      const std::size_t room = max_line_bytes - line.size();
      if (segment > room) truncated = true;
      line.append(start, std::min(segment, room));
      begin += segment;
      if (newline) break;
    }
    // A final partial line with no newline is still emitted; only a read that brings no bytes at
    // all ends the pump silently.
    if (ended && !seen) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The marker is added after the cap, so a truncated line exceeds max_line_bytes by the
    // marker's length.
    if (truncated) line += truncated_marker;
    // A byte cut may split a UTF-8 character; the lossy decode turns the fragment into U+FFFD
    // before redaction.
    std::string redacted = redact_line(text::utf8_lossy(line));
    {
      std::lock_guard lock(sink.mutex);
      // A failed log write is only warned about; the line still reaches the tail.
      if (auto written = sink.sink.write_line(redacted); !written) {
        spdlog::warn("client log write failed for {}: {}", supervise::short_id(instance_id),
                     written.error().message());
      }
    }
    // The sink and tail locks are taken one after the other, never nested.
    std::lock_guard lock(tail.mutex);
    tail.tail.append(std::move(redacted));
  }
}

// Collapses every whitespace run into one space, trims both ends, keeps at most max_bytes bytes,
// and prefixes ": ". For example, "  disk  full " with a limit of 6 gives ": disk f…".
// All-whitespace text gives "".
std::string truncate_one_line(std::string_view text, std::size_t max_bytes) {
  std::string joined;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = decode_char_at(text, at);
    if (is_white_space(c.value)) {
      at += c.length;
      continue;
    }
    std::size_t word_end = at;
    while (word_end < text.size()) {
      const auto w = decode_char_at(text, word_end);
      if (is_white_space(w.value)) break;
      word_end += w.length;
    }
    if (!joined.empty()) joined += ' ';
    joined.append(text.substr(at, word_end - at));
    at = word_end;
  }
  if (joined.empty()) return {};
  std::size_t cut = 0;
  while (cut < joined.size()) {
    const auto c = decode_char_at(joined, cut);
    // The cut stops before any character that would cross the limit, so a multi-byte character is
    // never split.
    if (cut + c.length > max_bytes) break;
    cut += c.length;
  }
  std::string out = ": ";
  out.append(joined, 0, cut);
  if (cut < joined.size()) out += "\u2026";
  return out;
}

}  // namespace launcher::monitor
