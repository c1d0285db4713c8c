/*
 * Drives the daemon's event subscription over real connections. The cases cover the
 * acknowledgement's shape, live delivery in order to several clients, replay from a cursor on
 * reconnect, and gap reports when the requested history is gone or the epoch differs. They also
 * cover refusal of bad parameters and how a peer's close, the fence, shutdown and a slow reader
 * each end a stream. The helpers build the since_sequence/epoch parameter text, subscribe and
 * return the acknowledgement's data, poll the daemon's subscriber count and read sequence numbers
 * from frames. Tests wait for the subscriber count before emitting, so each emitted event falls
 * after the subscription is in place.
 */
#include "owner/subscription.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/raw_client.hpp"
#include "support/test_daemon.hpp"

namespace launcher::owner {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using launcher::testing::DaemonOptions;
using launcher::testing::RawClient;
using launcher::testing::TestDaemon;

// The payload carries n, but the tests read back only the sequence the daemon assigns.
api::CoreEvent numbered(std::uint64_t n) {
  return api::NewsUpdated{"ostrel", n};
}

// Builds the JSON text by hand so that either field can be sent as null. For example, since(25,
// "E") gives {"since_sequence":25,"epoch":"E"}, with the epoch quoted by wire_quote.
std::string since(std::optional<std::uint64_t> sequence, std::optional<std::string> epoch) {
  return R"({"since_sequence":)" + (sequence ? std::to_string(*sequence) : "null") +
         R"(,"epoch":)" + (epoch ? launcher::testing::wire_quote(*epoch) : "null") + "}";
}

// Subscribes and returns the acknowledgement's data.
json subscribe(TestDaemon& d, RawClient& c, const std::string& params,
               std::optional<std::string> op = std::nullopt) {
  auto ack = c.request(d.token(), "subscribe", params, op);
  EXPECT_EQ(ack["success"], true) << ack.dump();
  // When an operation id is given, the acknowledgement must echo it back.
  if (op) {
    EXPECT_EQ(ack["operation_id"], *op);
  }
  return ack["data"];
}

// Polls every millisecond for up to 5 s and then asserts the count, so a stream that never
// registers fails here instead of blocking a later read.
void wait_for_subscribers(TestDaemon& d, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (d.subscribers() != n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(d.subscribers(), n);
}

std::vector<std::uint64_t> read_sequences(RawClient& c, std::size_t n) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto frame = c.read_json();
    // Stops at the first reply that is not a JSON object, so the result can be shorter than n and
    // the caller's comparison shows how far delivery got.
    if (!frame.is_object()) break;
    out.push_back(frame["sequence"].get<std::uint64_t>());
  }
  return out;
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  // Inclusive at both ends: range(11, 26) holds 16 values.
  for (auto s = from; s <= to; ++s) out.push_back(s);
  return out;
}

TEST(SubscriptionServingTest, AcknowledgementAndLiveEventsInOrderForTwoClients) {
  TestDaemon d;
  auto a = d.proven_client();
  auto b = d.proven_client();
  // Params "null" subscribe from now; nothing has been emitted yet, so the cursor is 0 and no gap
  // is reported.
  auto ack = subscribe(d, *a, "null", "sub-1");
  EXPECT_EQ(ack.dump(), R"({"subscribed":true,"epoch":")" + d.epoch() +
                            R"(","cursor":0,"gap_from":null,"gap_to":null})");
  subscribe(d, *b, "{}");
  wait_for_subscribers(d, 2);
  // Emitting from another thread while both clients read checks that each subscriber still gets
  // all 200 events in order.
  std::thread emitter([&] {
    for (std::uint64_t i = 1; i <= 200; ++i) d.emit(numbered(i));
  });
  auto seen_a = read_sequences(*a, 200);
  auto seen_b = read_sequences(*b, 200);
  emitter.join();
  EXPECT_EQ(seen_a, range(1, 200));
  EXPECT_EQ(seen_b, range(1, 200));
  // Sequences keep counting across event types: after 200 news events, the next event is 201.
  d.emit(api::LockLost{"x"});
  EXPECT_EQ(a->read_line().line,
            R"({"epoch":")" + d.epoch() +
                R"(","sequence":201,"event":{"type":"LockLost","data":{"reason":"x"}}})");
}

TEST(SubscriptionServingTest, ReconnectReplaysWhatWasMissed) {
  TestDaemon d;
  std::uint64_t last = 0;
  {
    auto a = d.proven_client();
    subscribe(d, *a, "null");
    wait_for_subscribers(d, 1);
    for (std::uint64_t i = 1; i <= 10; ++i) d.emit(numbered(i));
    auto seen = read_sequences(*a, 10);
    ASSERT_EQ(seen, range(1, 10));
    last = seen.back();
  }
  // These are emitted while no client is subscribed; the reconnect must replay them from the
  // daemon's history.
  for (std::uint64_t i = 11; i <= 25; ++i) d.emit(numbered(i));
  auto again = d.proven_client();
  // since(10, same epoch): the cursor is the latest sequence, 25, so 11..25 are replayed and the
  // live 26 follows them.
  auto ack = subscribe(d, *again, since(last, d.epoch()));
  EXPECT_EQ(ack["cursor"], 25);
  EXPECT_TRUE(ack["gap_from"].is_null());
  d.emit(numbered(26));
  EXPECT_EQ(read_sequences(*again, 16), range(11, 26));
}

TEST(SubscriptionServingTest, GapOnceMoreThanTheRingWasMissed) {
  TestDaemon d;
  // The subscriber from 0 gets all 1000 events with no gap, so all of them are still held.
  for (std::uint64_t i = 1; i <= 1000; ++i) d.emit(numbered(i));
  {
    auto full = d.proven_client();
    auto ack = subscribe(d, *full, since(0, d.epoch()));
    EXPECT_TRUE(ack["gap_from"].is_null());
    EXPECT_EQ(read_sequences(*full, 1000), range(1, 1000));
  }
  d.emit(numbered(1001));
  auto late = d.proven_client();
  // After 1001 the request from 0 cannot be served. The gap runs from 0 to 1001, and a
  // SubscriptionGap event takes sequence 1001 in place of a replay; live delivery then resumes at
  // 1002.
  auto ack = subscribe(d, *late, since(0, d.epoch()));
  EXPECT_EQ(ack["gap_from"], 0);
  EXPECT_EQ(ack["gap_to"], 1001);
  EXPECT_EQ(
      late->read_line().line,
      R"({"epoch":")" + d.epoch() +
          R"(","sequence":1001,"event":{"type":"SubscriptionGap","data":{"from_sequence":0,"to_sequence":1001}}})");
  d.emit(numbered(1002));
  EXPECT_EQ(read_sequences(*late, 1), std::vector<std::uint64_t>{1002});

  auto other_epoch = d.proven_client();
  // An unknown epoch also yields a gap, from the requested sequence to the current one.
  auto gap = subscribe(d, *other_epoch, since(5, "another-epoch"));
  EXPECT_EQ(gap["gap_from"], 5);
  EXPECT_EQ(gap["gap_to"], 1002);
}

TEST(SubscriptionServingTest, BadParamsAreRefusedAndTheConnectionServesOn) {
  TestDaemon d;
  auto c = d.proven_client();
  // A JSON string is neither an object nor null, so it is refused with the command name and the
  // parse message.
  auto refused = c->request(d.token(), "subscribe", R"("text")");
  EXPECT_EQ(refused["error"]["details"]["command"], "subscribe");
  EXPECT_EQ(refused["error"]["details"]["message"],
            "invalid type: string \"text\", expected struct SubscribeRequest");
  // The refusal leaves the connection open for further requests.
  EXPECT_EQ(c->request(d.token(), "list_games")["success"], true);
}

TEST(SubscriptionServingTest, PeerBytesAreIgnoredAndItsCloseEndsTheStream) {
  TestDaemon d;
  auto c = d.proven_client();
  subscribe(d, *c, "null");
  wait_for_subscribers(d, 1);
  // Bytes from a subscribed peer are not handled as requests, and delivery goes on.
  c->send_line("anything at all");
  d.emit(numbered(1));
  EXPECT_EQ(read_sequences(*c, 1), std::vector<std::uint64_t>{1});
  // After the half-close the daemon closes its end and drops the subscriber, so the next emit
  // finds no subscribers.
  c->close_write();
  EXPECT_TRUE(c->closes_silently());
  d.emit(numbered(2));
  EXPECT_EQ(d.subscribers(), 0u);
}

TEST(SubscriptionServingTest, FenceAndShutdownEndStreams) {
  TestDaemon d;
  auto fenced = d.proven_client();
  subscribe(d, *fenced, "null");
  wait_for_subscribers(d, 1);
  d.gate->fence();
  d.emit(numbered(1));  // wakes the stream, which then sees the fence
  // The first read must not time out, and the read after it must see the connection closed.
  EXPECT_TRUE(fenced->read_line().got != RawClient::Got::timed_out);
  EXPECT_EQ(fenced->read_line().got, RawClient::Got::closed);

  TestDaemon e;
  auto stopped = e.proven_client();
  subscribe(e, *stopped, "null");
  wait_for_subscribers(e, 1);
  // Raising the shutdown signal ends the stream without any emitted event.
  e.shutdown->raise();
  EXPECT_TRUE(stopped->closes_silently());
}

TEST(SubscriptionServingTest, SlowSubscriberIsDroppedWithoutDelayingTheEmitter) {
  DaemonOptions options;
  options.timings.write_limit = 3s;
  TestDaemon d(options);
  // A 4096-byte receive buffer makes the client's socket fill after few events.
  auto slow = d.proven_client(/*receive_buffer=*/4096);
  subscribe(d, *slow, "null");
  wait_for_subscribers(d, 1);
  // The slow client reads nothing: the socket buffers fill, the daemon's write waits, its queue
  // fills, and the event after the 256th queued one drops it.
  std::uint64_t emitted = 0;
  auto longest = std::chrono::steady_clock::duration::zero();
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (d.subscribers() == 1 && std::chrono::steady_clock::now() < give_up) {
    const auto start = std::chrono::steady_clock::now();
    d.emit(numbered(++emitted));
    // Keeps the slowest single emit; staying under 500 ms shows that a stalled subscriber does not
    // hold up the emitter.
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  }
  ASSERT_EQ(d.subscribers(), 0u);
  EXPECT_LT(longest, 500ms);
  // Everything queued before the drop still arrives, in order; the event that dropped it never.
  auto seen = read_sequences(*slow, emitted);
  // The last emitted event is the one that caused the drop, so exactly 1..emitted-1 arrive.
  EXPECT_EQ(seen, range(1, emitted - 1));
  EXPECT_TRUE(slow->closes_silently());
}

}  // namespace
}  // namespace launcher::owner
