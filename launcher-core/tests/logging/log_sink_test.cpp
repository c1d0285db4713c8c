/*
 * Exercises the log sink on real directories: lazy creation of private directories and of the
 * current file, size-based rotation into timestamped files, and pruning of old rotated files when
 * a line is written. The clock is injected, so rotated names and age checks follow from one fixed
 * instant in milliseconds since the epoch. The tests also pin the io errors for unusable paths and
 * the per-game log directory layout.
 */
#include "logging/log_sink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "support/file_bytes.hpp"
#include "support/temp_tree.hpp"

namespace launcher::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::TempTree;
using testing::write_bytes;
using Time = std::chrono::system_clock::time_point;

// A fixed present time: 2024-01-01T00:00:00.123Z.
const Time fixed_now = Time{1'704'067'200'123ms};

logging::LogSink sink_at(const fs::path& dir, Time now) {
  // The injected clock always returns the same instant, so every rotation made through one sink
  // sees the same millisecond.
  return LogSink(dir, "client", [now] { return now; });
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  // Uses stat, which follows symlinks, and masks to the permission, setuid, setgid and sticky
  // bits.
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

void set_mtime(const fs::path& path, Time when) {
  // The time is split into whole seconds and leftover nanoseconds, and both the access time and
  // the modification time are set to it.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  const struct timespec times[2] = {{ns.count() / 1'000'000'000, ns.count() % 1'000'000'000},
                                    {ns.count() / 1'000'000'000, ns.count() % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A current file of `size` bytes without writing them (a sparse file).
void make_current(const fs::path& dir, std::uint64_t size) {
  fs::create_directories(dir);
  write_bytes(dir / "client.log", "");
  // resize_file extends the empty file without writing data, so a current file near the limit
  // costs no writes.
  fs::resize_file(dir / "client.log", size);
}

TEST(LogSinkTest, FirstLineCreatesPrivateDirectoryAndFile) {
  TempTree scratch;
  const fs::path dir = log_dir_for_game(scratch.path(), "ostrel", "live");
  const LogSink sink(dir, "client");
  EXPECT_FALSE(fs::exists(dir));  // the constructor creates nothing
  ASSERT_TRUE(sink.write_line("hello"));
  ASSERT_TRUE(sink.write_line(""));
  EXPECT_EQ(read_bytes(dir / "client.log"), "hello\n\n");
  EXPECT_EQ(mode_of(dir), 0700u);
  // Both the log dir and its game-channel parent are created with mode 0700.
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
  EXPECT_EQ(mode_of(dir / "client.log"), 0600u);
}

TEST(LogSinkTest, RotatesWhenTheLineWouldReachTheLimit) {
  struct Case {
    std::uint64_t current;
    std::size_t line;
    bool rotates;
  };
  const Case cases[] = {
      {10'485'700, 59, true},             // 10,485,700 + 59 + 1 reaches the limit
      {10'485'700, 58, false},            // one byte below it
      {0, LogSink::max_bytes - 1, true},  // an empty current file still counts
  };
  for (const auto& c : cases) {
    TempTree scratch;
    const fs::path dir = scratch / "logs";
    make_current(dir, c.current);
    const std::string line(c.line, 'x');
    ASSERT_TRUE(sink_at(dir, fixed_now).write_line(line));
    if (c.rotates) {
      // The rotated name is the base name, then the clock's milliseconds since the epoch, then
      // .log, and the file holds the old current file unchanged.
      EXPECT_EQ(names_in(dir), (std::vector<std::string>{"client.1704067200123.log", "client.log"}))
          << c.current << " + " << c.line;
      EXPECT_EQ(fs::file_size(dir / "client.1704067200123.log"), c.current);
      EXPECT_EQ(read_bytes(dir / "client.log"), line + "\n");
    } else {
      EXPECT_EQ(names_in(dir), (std::vector<std::string>{"client.log"}));
      EXPECT_EQ(fs::file_size(dir / "client.log"), c.current + c.line + 1);
    }
  }
}

TEST(LogSinkTest, OverlongLineIsWrittenWholeAndTheNextRotates) {
  TempTree scratch;
  const fs::path dir = scratch / "logs";
  const LogSink sink = sink_at(dir, fixed_now);
  // A line longer than the limit is not split. It goes whole into the fresh file, and because that
  // file is then past the limit, the next line rotates it.
  const std::string line(LogSink::max_bytes + 10, 'y');
  ASSERT_TRUE(sink.write_line(line));
  EXPECT_EQ(fs::file_size(dir / "client.log"), line.size() + 1);
  ASSERT_TRUE(sink.write_line("next"));
  EXPECT_EQ(fs::file_size(dir / "client.1704067200123.log"), line.size() + 1);
  EXPECT_EQ(read_bytes(dir / "client.log"), "next\n");
}

TEST(LogSinkTest, RotationsWithinOneMillisecondKeepEveryFile) {
  TempTree scratch;
  const fs::path dir = scratch / "logs";
  const LogSink sink = sink_at(dir, fixed_now);
  for (const char* tag : {"first", "second", "third"}) {
    if (!fs::exists(dir / "client.log")) make_current(dir, 0);
    fs::resize_file(dir / "client.log", LogSink::max_bytes - 1);
    ASSERT_TRUE(sink.write_line(tag));
  }
  // With a fixed clock every rotation would get the same name, so each later one takes the next
  // millisecond: 123, then 124, then 125.
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"client.1704067200123.log", "client.1704067200124.log",
                                      "client.1704067200125.log", "client.log"}));
  // Each rotated file is the current file of its time: the earlier ones are not overwritten.
  EXPECT_EQ(fs::file_size(dir / "client.1704067200123.log"), LogSink::max_bytes - 1);
  EXPECT_EQ(read_bytes(dir / "client.log"), "third\n");
}

TEST(LogSinkTest, ClockBefore1970NamesRotationZero) {
  TempTree scratch;
  const fs::path dir = scratch / "logs";
  make_current(dir, LogSink::max_bytes);
  // A time before the epoch gives a negative millisecond count, which becomes 0 in the rotated
  // name.
  ASSERT_TRUE(sink_at(dir, Time{-5s}).write_line("x"));
  EXPECT_TRUE(fs::exists(dir / "client.0.log"));
}

TEST(LogSinkTest, PrunesRotatedFilesByAge) {
  TempTree scratch;
  const fs::path dir = scratch / "logs";
  fs::create_directories(dir);
  const auto day = std::chrono::hours(24);
  struct Entry {
    const char* name;
    Time modified;
    bool kept;
  };
  // Rotated files whose modification time is more than 30 days before the injected now are
  // deleted.
  const Entry entries[] = {
      {"client.1.log", fixed_now - 31 * day, false},
      {"client.2.log", fixed_now - 29 * day, true},
      {"client.old.log", fixed_now - 31 * day, false},  // any "client.*.log" is a rotated file
      {"client.3.log", fixed_now - 30 * day, true},     // exactly the age is not more than it
      {"client.4.log", fixed_now - 30 * day - 1ms, false},
      {"client.5.log", fixed_now + 400 * day, true},  // a future time keeps the file
      {"client.log", fixed_now - 400 * day, true},    // the current file is never pruned
      {"server.1.log", fixed_now - 400 * day, true},  // other base names are not this sink's
      {"client.1.txt", fixed_now - 400 * day, true},
  };
  for (const auto& e : entries) {
    write_bytes(dir / e.name, "old\n");
    set_mtime(dir / e.name, e.modified);
  }
  // Pruning runs as part of the write, and the line is appended to the existing current file
  // because that file is far below the limit.
  ASSERT_TRUE(sink_at(dir, fixed_now).write_line("now"));
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), e.kept) << e.name;
  EXPECT_EQ(read_bytes(dir / "client.log"), "old\nnow\n");
}

TEST(LogSinkTest, FailuresAreIoErrors) {
  TempTree scratch;
  write_bytes(scratch / "blocker", "");
  const LogSink under_file(scratch / "blocker" / "logs", "client");
  auto result = under_file.write_line("x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
  // The message is the io prefix followed by the OS error text and errno, here ENOTDIR because the
  // parent is a regular file.
  EXPECT_EQ(result.error().message(), "io error: Not a directory (os error 20)");

  fs::create_directories(scratch / "logs" / "client.log");  // the current path is a directory
  // A directory at the current file's path also fails as an io error; only the kind is checked.
  auto unwritable = LogSink(scratch / "logs", "client").write_line("x");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind(), CoreError::Kind::Io);
}

TEST(LogSinkTest, LogDirForGame) {
  // The directory is the root, then the game and channel joined with '-', then logs.
  EXPECT_EQ(log_dir_for_game("/root", "bava", "live"), fs::path("/root/bava-live/logs"));
  EXPECT_EQ(log_dir_for_game("data", "ostrel", "beta"), fs::path("data/ostrel-beta/logs"));
}

}  // namespace
}  // namespace launcher::logging
