/*
 * Tests the owner's line framing over a real TCP pair. read_bounded_line yields frames ended by a
 * line feed, refuses one over the cap or with invalid UTF-8, and reports timeout or end of stream
 * as statuses rather than errors. drop_rest_of_line skips to the next line feed, and write_frame
 * fails on timeout or a closed peer. The IpcRequest tests cover reading by key or by position and
 * writing all keys.
 */
#include "owner/framing.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "net/write_all.hpp"
#include "owner/ipc_request.hpp"
#include "support/joined_thread.hpp"
#include "support/patience.hpp"
#include "support/tcp_pair.hpp"

namespace launcher::owner {
namespace {

using namespace std::chrono_literals;
using launcher::testing::make_tcp_pair;
using launcher::testing::patience;

void send_text(int fd, std::string_view text) {
  ASSERT_EQ(net::write_all(fd, text, net::Deadline::after(patience)).status,
            net::WriteStatus::written);
}

// On an error the test has already failed; a timed_out placeholder keeps callers running without
// dereferencing an empty result.
FrameRead read_ok(net::BufferedReader& reader, std::size_t bound = frame_cap) {
  auto r = read_bounded_line(reader, bound, net::Deadline::after(patience));
  EXPECT_TRUE(r) << r.error().debug();
  return r ? *r : FrameRead{FrameRead::Status::timed_out, {}};
}

TEST(FramingTest, FrameAtTheCapIsWholeAndOneOverIsRefusedAtOnce) {
  auto pair = make_tcp_pair();
  net::BufferedReader reader(pair.server.get());
  // No line feed follows the over-long bytes: the refusal must not wait for one.
  // Left early, the writer is freed by closing its side.
  launcher::testing::JoinedThread writer(
      [&] {
        send_text(pair.client.get(),
                  std::string(frame_cap, 'a') + "\n" + std::string(frame_cap + 1, 'b'));
      },
      [&] { ::shutdown(pair.client.get(), SHUT_RDWR); });
  auto whole = read_ok(reader);
  EXPECT_EQ(whole.status, FrameRead::Status::frame);
  EXPECT_EQ(whole.text.size(), frame_cap);
  auto over = read_bounded_line(reader, frame_cap, net::Deadline::after(patience));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            CoreError::invalid_argument("framing", "frame size limit exceeded (max 65536 bytes)"));
  EXPECT_EQ(over.error(), frame_size_error(frame_cap));
  writer.join();

  // The bytes after the one that broke the bound stay in the stream; dropping ends at a line feed.
  send_text(pair.client.get(), "tail\nrest of a line\n{\"next\":1}\npartial");
  // Exactly frame_cap + 1 b bytes were sent, so the refusal consumed them all and this read begins
  // at tail.
  EXPECT_EQ(read_ok(reader).text, "tail");
  // Discards the rest-of-a-line text through its line feed and reports that as a frame status.
  auto dropped = drop_rest_of_line(reader, net::Deadline::after(patience));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, FrameRead::Status::frame);
  EXPECT_EQ(read_ok(reader).text, "{\"next\":1}");
  // The text partial has no line feed, so dropping waits until the deadline; after the writer
  // shuts down, the same call reports end of stream.
  auto waiting = drop_rest_of_line(reader, net::Deadline::after(50ms));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, FrameRead::Status::timed_out);
  ::shutdown(pair.client.get(), SHUT_WR);
  auto ended = drop_rest_of_line(reader, net::Deadline::after(patience));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, FrameRead::Status::end_of_stream);
}

TEST(FramingTest, EndOfStreamEndsAPartialFrameAndThenTheStream) {
  auto pair = make_tcp_pair();
  // This splits into an empty frame, two spaces plus a carriage return, and last, which end of
  // stream completes before the stream itself ends.
  send_text(pair.client.get(), "\n  \r\nlast");
  ::shutdown(pair.client.get(), SHUT_WR);
  net::BufferedReader reader(pair.server.get());
  EXPECT_EQ(read_ok(reader).text, "");
  EXPECT_EQ(read_ok(reader).text, "  \r");  // a carriage return stays part of the frame
  auto last = read_ok(reader);
  EXPECT_EQ(last.status, FrameRead::Status::frame);
  EXPECT_EQ(last.text, "last");
  EXPECT_EQ(read_ok(reader).status, FrameRead::Status::end_of_stream);
}

TEST(FramingTest, InvalidUtf8IsRefusedWithTheFault) {
  auto pair = make_tcp_pair();
  send_text(pair.client.get(), "ab\xff\n{\"ok\":true}\n");
  net::BufferedReader reader(pair.server.get());
  // The bad byte sits at index 2, and the whole line is consumed with the refusal, so the next
  // frame reads cleanly.
  auto bad = read_bounded_line(reader, frame_cap, net::Deadline::after(patience));
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error(),
      CoreError::invalid_argument(
          "framing", "invalid UTF-8 in frame: invalid utf-8 sequence of 1 bytes from index 2"));
  EXPECT_EQ(read_ok(reader).text, "{\"ok\":true}");
}

TEST(FramingTest, Utf8FaultsAreDescribedByPosition) {
  // A sequence cut off at the end is incomplete. One broken partway, or rejected at its first
  // byte, is invalid, reported with the count of bytes taken before the fault and the index where
  // it starts.
  EXPECT_EQ(utf8_fault("plain \xc3\xa9 \xf0\x9f\x98\x80"), std::nullopt);
  EXPECT_EQ(utf8_fault("a\xe2\x82"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(utf8_fault("a\xe2\x82z"), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(utf8_fault("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(utf8_fault("\xc0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(utf8_fault("\xf4\x90\x80\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(FramingTest, ReadStopsAtTheDeadline) {
  auto pair = make_tcp_pair();
  send_text(pair.client.get(), "no line feed yet");
  net::BufferedReader reader(pair.server.get());
  const auto start = net::Clock::now();
  // Missing the line feed by the deadline gives a timed_out status rather than an error, and it
  // comes no sooner than 50 ms.
  auto r = read_bounded_line(reader, frame_cap, net::Deadline::after(50ms));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, FrameRead::Status::timed_out);
  EXPECT_GE(net::Clock::now() - start, 50ms);
}

TEST(FramingTest, WriteToAPeerThatStopsReadingTimesOut) {
  auto pair = make_tcp_pair();
  const std::string big(1 << 20, 'x');
  std::expected<void, CoreError> result;
  // The peer never reads, so repeated 1 MiB writes fill the socket buffers until one runs past 50
  // ms and fails.
  for (int i = 0; i < 64 && result; ++i) result = write_frame(pair.server.get(), big, 50ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            CoreError::ipc_error("IPC write timed out after 50ms; peer treated as disconnected"));
}

TEST(FramingTest, WriteToAClosedPeerFails) {
  auto pair = make_tcp_pair();
  pair.client.reset();
  std::expected<void, CoreError> result;
  // Early writes can still land in the local buffer after the close, so the test retries up to 100
  // times until the failure surfaces.
  for (int i = 0; i < 100 && result; ++i) {
    result = write_frame(pair.server.get(), "{}\n", 1s);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::IpcError);
  EXPECT_TRUE(result.error().field("message").starts_with("IPC write failed: "));
}

// Returns ok on success, so the table below compares only error texts.
std::string read_error(std::string_view text) {
  auto r = codec::from_text<IpcRequest>(text);
  return r ? "ok" : r.error().text();
}

// Only auth_token and command are required. operation_id and params default to none and null,
// unknown keys are ignored, and params keep their key order.
TEST(IpcRequestTest, ReadingRules) {
  auto minimal = codec::from_text<IpcRequest>(R"({"auth_token":"t","command":"list_games"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->operation_id, std::nullopt);
  EXPECT_TRUE(minimal->params.is_null());

  auto full = codec::from_text<IpcRequest>(
      R"({"command":"c","extra":[1],"params":{"b":1,"a":2},"operation_id":"op","auth_token":"t"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->operation_id, "op");
  EXPECT_EQ(full->params.dump(), R"({"b":1,"a":2})");

  // The array form is ordered auth_token, operation_id, command, params, and params may be left
  // out. A single element is refused, and a fifth element counts as trailing characters.
  auto positional = codec::from_text<IpcRequest>(R"(["t",null,"snapshot"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->command, "snapshot");
  EXPECT_TRUE(positional->params.is_null());

  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"auth_token":"t","auth_token":"u","command":"c"})",
       "duplicate field `auth_token` at line 1 column 30"},
      {R"({"command":"c"})", "missing field `auth_token` at line 1 column 15"},
      {R"({"auth_token":"t"})", "missing field `command` at line 1 column 18"},
      {R"(["t"])",
       "invalid length 1, expected struct IpcRequest with 4 elements at line 1 column 5"},
      {R"(["t",null,"c",{},5])", "trailing characters at line 1 column 18"},
      {R"("text")", "invalid type: string \"text\", expected struct IpcRequest at line 1 column 6"},
      {R"(null)", "invalid type: null, expected struct IpcRequest at line 1 column 4"},
      {R"({"auth_token":"t","command":"c"} x)", "trailing characters at line 1 column 34"},
  };
  for (const auto& [text, error] : refusals) EXPECT_EQ(read_error(text), error) << text;
}

TEST(IpcRequestTest, WritesAllFourKeysInOrder) {
  // Absent values are still written, as null, so every message carries all four keys.
  EXPECT_EQ(codec::to_text(IpcRequest{"tok", std::nullopt, "list_games", {}}),
            R"({"auth_token":"tok","operation_id":null,"command":"list_games","params":null})");
  EXPECT_EQ(
      codec::to_text(IpcRequest{"tok", "op-1", "launch", {{"game", "ostrel"}}}),
      R"({"auth_token":"tok","operation_id":"op-1","command":"launch","params":{"game":"ostrel"}})");
}

}  // namespace
}  // namespace launcher::owner
