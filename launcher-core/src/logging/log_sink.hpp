// The game log sink: an append-only text log of one game client's output, per game and channel,
// that rotates the current file by size and deletes rotated files by age, so that game logs never
// grow without bound.
//
// Files in `dir`: "{name}.log" is the current log; "{name}.{millis}.log" is a former current file,
// named with the time of its rotation in milliseconds since the Unix epoch. The sink holds no open
// file and no cached size: every call works from the directory as it finds it, and every line is
// in the file when `write_line` returns. Game output can carry what the log pumps failed to
// redact, so the sink makes its directories 0700 and its files 0600.
//
// Threads: `write_line` changes nothing in the sink and may be called from any thread, but the
// rotation test, the rename and the append of one line must not interleave with another line of
// the same sink: a holder that shares a sink between threads wraps it in a mutex. Sinks over the
// same directory are not coordinated with each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace launcher::logging {

class LogSink {
 public:
  // Stable: the size at which the current file is rotated, and the age after which a rotated
  // file is deleted.
  static constexpr std::uint64_t max_bytes = 10 * 1024 * 1024;
  static constexpr std::uint32_t retention_days = 30;

  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Creates nothing on disk. `name` is the files' base name ("client" for a game client).
  LogSink(std::filesystem::path dir, std::string name);
  // As above, reading the present time from `clock` (tests).
  LogSink(std::filesystem::path dir, std::string name, Clock clock);

  // Appends `line` (without its terminator) and a newline to the current file, first rotating it
  // when the line would bring it to `max_bytes`, and deleting rotated files older than the
  // retention age. A line longer than the limit is still written whole to a fresh file.
  // Fails with `Io` when the directory cannot be created, the rotation's rename fails (the line
  // is then not written), or the current file cannot be opened or written; pruning never fails.
  std::expected<void, CoreError> write_line(std::string_view line) const;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& name() const { return name_; }
  std::filesystem::path current_path() const;

 private:
  std::expected<void, CoreError> rotate(const std::filesystem::path& current,
                                        std::chrono::system_clock::time_point now) const;
  void prune(std::chrono::system_clock::time_point now) const;

  std::filesystem::path dir_;
  std::string name_;
  Clock clock_;
};

// root/"{game}-{channel}"/"logs", for example root/ostrel-live/logs. Creates nothing.
std::filesystem::path log_dir_for_game(const std::filesystem::path& root, std::string_view game,
                                       std::string_view channel);

}  // namespace launcher::logging
