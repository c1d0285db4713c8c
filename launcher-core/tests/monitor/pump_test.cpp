/*
 * Feeds bytes through a real pipe into pump_stream and checks both outputs: the client.log written
 * by the sink and the in-memory tail of recent lines. The log gets each line normalised, redacted
 * and cut, ending in a newline, while TailBuf keeps at most 200 lines within a byte bound in which
 * each line counts its length plus one. truncate_one_line is checked on its own.
 */
#include "monitor/pump.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/file_bytes.hpp"
#include "support/temp_tree.hpp"

namespace launcher::monitor {
namespace {

struct PumpRun {
  std::string log;
  TailBuf tail;
};

// Pumps `bytes` through a real pipe into a sink over `log_dir`.
PumpRun pump_bytes(const std::filesystem::path& log_dir, const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  LockedLogSink sink(logging::LogSink(log_dir, "client"));
  LockedTail tail;
  // The writer loops over partial writes and closes its end, so pump_stream, running on this
  // thread, sees end-of-file and returns before the join.
  std::thread writer([&] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  pump_stream(fds[0], sink, tail, "inst-test");
  writer.join();
  PumpRun run;
  run.log = testing::read_bytes(log_dir / "client.log");
  run.tail = tail.tail;
  return run;
}

TEST(PumpTest, CutsRedactsAndKeepsLines) {
  testing::TempTree tree;
  const std::string long_line(70000, 'a');
  const std::string just_fits(65535, 'b');
  auto run = pump_bytes(tree / "logs", "one\r\n\n\r\npassword=abc\n" + just_fits + "\n" +
                                           long_line + "\nbad \xff\n" + "last without end");
  const std::string cut = std::string(65536, 'a') + "[...truncated]";
  // "\r\n" becomes "\n", the value after "password=" is masked, a 70000-byte line is cut to 65536
  // bytes plus a marker while 65535 bytes pass whole, and the unterminated last line gets a
  // newline in the log.
  EXPECT_EQ(run.log, "one\n\n\npassword=***\n" + just_fits + "\n" + cut + "\nbad \xEF\xBF\xBD\n" +
                         "last without end\n");
  // The cut line alone exceeds the tail's byte bound and emptied it.
  EXPECT_EQ(run.tail.joined(), "bad \xEF\xBF\xBD\nlast without end");
}

TEST(PumpTest, TailKeepsTheLastTwoHundredLines) {
  testing::TempTree tree;
  std::string input;
  for (int i = 0; i < 250; ++i) input += "line " + std::to_string(i) + "\n";
  auto run = pump_bytes(tree / "logs", input);
  EXPECT_EQ(run.tail.line_count(), 200u);
  EXPECT_TRUE(run.tail.joined().starts_with("line 50\nline 51\n"));
  EXPECT_TRUE(run.tail.joined().ends_with("line 249"));
}

TEST(PumpTest, FailingSinkStillFillsTheTail) {
  testing::TempTree tree;
  tree.file("not-a-dir");
  // The log directory can't be made under a regular file, yet the tail still gets every line.
  auto run = pump_bytes(tree / "not-a-dir" / "logs", "a\nb\n");
  EXPECT_EQ(run.tail.joined(), "a\nb");
}

TEST(PumpTest, EmptyStreamLeavesNothing) {
  testing::TempTree tree;
  auto run = pump_bytes(tree / "logs", "");
  EXPECT_EQ(run.tail.line_count(), 0u);
  EXPECT_EQ(run.tail.joined(), "");
  // No bytes means no log file is created at all.
  EXPECT_FALSE(std::filesystem::exists(tree / "logs" / "client.log"));
}

TEST(TailBufTest, BoundsBytesWithOneByteEachLine) {
  TailBuf tail;
  tail.append(std::string(40000, 'x'));
  tail.append(std::string(25535, 'y'));  // 40001 + 25536 = 65537: the first goes
  EXPECT_EQ(tail.line_count(), 1u);
  // joined puts "\n" between lines, so the appended empty line shows as a trailing newline.
  tail.append("");
  EXPECT_EQ(tail.joined(), std::string(25535, 'y') + "\n");
  TailBuf single;
  single.append(std::string(65536, 'z'));
  // 65536 bytes plus one for the line exceeds the bound, so the only line is dropped and nothing
  // is kept.
  EXPECT_EQ(single.line_count(), 0u);
  EXPECT_EQ(single.byte_total(), 0u);
}

TEST(TruncateOneLineTest, JoinsWordsAndCutsWholeCharacters) {
  // Whitespace runs collapse to single spaces with the ends trimmed, and a non-empty result gets
  // ": " in front; whitespace-only text gives an empty string.
  EXPECT_EQ(truncate_one_line("  a \n\t b  c \r\n", 500), ": a b c");
  EXPECT_EQ(truncate_one_line(std::string(600, 'q'), 500), ": " + std::string(500, 'q') + "\u2026");
  EXPECT_EQ(truncate_one_line(" \n\u3000 ", 500), "");
  // The bound counts bytes but cuts whole characters: with 3 bytes the 2-byte é doesn't fit after
  // "ab", so it is dropped and an ellipsis added; with 4 it fits.
  EXPECT_EQ(truncate_one_line("ab\u00e9", 3), ": ab\u2026");
  EXPECT_EQ(truncate_one_line("ab\u00e9", 4), ": ab\u00e9");
}

}  // namespace
}  // namespace launcher::monitor
