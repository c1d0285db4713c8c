/*
 * Tests EventLog, which numbers events from 1 under the log's epoch and keeps the newest 1000 in
 * its ring. subscribe_checked registers a receiver and reports a gap or a replay, together with
 * the current cursor and epoch. Receivers that fill up or are dropped are removed when the next
 * event is emitted.
 */
#include "owner/event_log.hpp"

#include <gtest/gtest.h>

namespace launcher::owner {
namespace {

// The event's content is never checked; only its sequence matters.
api::CoreEvent lost(int n) {
  return api::LockLost{std::to_string(n)};
}

std::vector<std::uint64_t> sequences(const std::vector<api::SequencedEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.sequence);
  return out;
}

// Reads until try_recv returns something other than an item, either an empty queue or an ended
// stream.
std::vector<std::uint64_t> drain(EventReceiver& rx) {
  std::vector<std::uint64_t> out;
  while (true) {
    auto got = rx.try_recv();
    if (got.status != EventReceiver::Status::item) break;
    out.push_back(got.item->sequence);
  }
  return out;
}

void emit_n(EventLog& log, int n) {
  for (int i = 0; i < n; ++i) log.emit(lost(i));
}

TEST(EventLogTest, NumbersFromOneAndKeepsTheNewestThousand) {
  EventLog log("e");
  EXPECT_EQ(log.cursor(), 0u);
  log.emit(lost(0));
  EXPECT_EQ(log.ring().front().sequence, 1u);
  EXPECT_EQ(log.ring().front().epoch, "e");
  emit_n(log, 999);
  EXPECT_EQ(log.ring().size(), 1000u);
  EXPECT_EQ(log.ring().front().sequence, 1u);
  log.emit(lost(1));
  EXPECT_EQ(log.ring().front().sequence, 2u);
  EXPECT_EQ(log.ring().back().sequence, 1001u);
}

TEST(EventLogTest, GapAndReplayRules) {
  struct Case {
    int emitted;
    std::optional<std::string> epoch;
    std::uint64_t since;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> gap;
    std::size_t replayed;
  };
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // Worked rows: after 5 events, since 6 is ahead of the cursor, so the gap is (6, 5). Another
  // epoch gives (since, cursor), and no epoch with since 2 replays 3 to 5. After 1001 events,
  // event 1 is gone, so since 0 is a gap (0, 1001) but since 1 replays 2 to 1001.
  const Case cases[] = {
      {0, std::nullopt, 0, std::nullopt, 0},
      {5, "e", 5, std::nullopt, 0},
      {5, "e", 6, P{6, 5}, 0},
      {5, "other", 2, P{2, 5}, 0},
      {5, std::nullopt, 2, std::nullopt, 3},
      {1000, "e", 0, std::nullopt, 1000},
      {1001, "e", 0, P{0, 1001}, 0},
      {1001, "e", 1, std::nullopt, 1000},
      {3, "e", std::numeric_limits<std::uint64_t>::max(), P{~0ull, 3}, 0},
  };
  for (const auto& c : cases) {
    EventLog log("e");
    emit_n(log, c.emitted);
    auto outcome = log.subscribe_checked(c.epoch, c.since);
    EXPECT_EQ(outcome.gap, c.gap) << c.emitted << "/" << c.since;
    EXPECT_EQ(outcome.replay.size(), c.replayed) << c.emitted << "/" << c.since;
    EXPECT_EQ(outcome.cursor, static_cast<std::uint64_t>(c.emitted));
    EXPECT_EQ(outcome.epoch, "e");
    if (!outcome.replay.empty()) {
      EXPECT_EQ(outcome.replay.front().sequence, c.since + 1);
      EXPECT_EQ(outcome.replay.back().sequence, static_cast<std::uint64_t>(c.emitted));
    }
    // A gap still registers the subscriber, which then receives later events.
    EXPECT_EQ(log.subscriber_count(), 1u);
  }
}

TEST(EventLogTest, SubscribersGetLaterEventsEvenAfterAGap) {
  EventLog log("e");
  emit_n(log, 3);
  auto outcome = log.subscribe_checked(std::string("old"), 1);
  ASSERT_TRUE(outcome.gap);
  emit_n(log, 2);
  EXPECT_EQ(drain(outcome.events), (std::vector<std::uint64_t>{4, 5}));
}

TEST(EventLogTest, FullSubscriberIsDroppedAtTheNextEventAndKeepsWhatWasQueued) {
  EventLog log("e");
  auto slow = log.subscribe_checked(std::nullopt, 0);
  auto fast = log.subscribe_checked(std::nullopt, 0);
  std::vector<std::uint64_t> fast_seen;
  // slow is never read, so its queue holds 256 events. The 257th emit finds it full and drops it,
  // leaving sequences 1 to 256 queued and then the end.
  for (int i = 0; i < 257; ++i) {
    log.emit(lost(i));
    auto got = drain(fast.events);
    fast_seen.insert(fast_seen.end(), got.begin(), got.end());
  }
  EXPECT_EQ(log.subscriber_count(), 1u);
  EXPECT_EQ(fast_seen.size(), 257u);
  auto slow_seen = drain(slow.events);
  ASSERT_EQ(slow_seen.size(), 256u);
  EXPECT_EQ(slow_seen.back(), 256u);
  EXPECT_EQ(slow.events.try_recv().status, EventReceiver::Status::ended);
}

TEST(EventLogTest, ADroppedReceiverLeavesAtTheNextEvent) {
  EventLog log("e");
  { auto gone = log.subscribe_checked(std::nullopt, 0); }
  EXPECT_EQ(log.subscriber_count(), 1u);
  log.emit(lost(0));
  EXPECT_EQ(log.subscriber_count(), 0u);
  EXPECT_EQ(sequences({log.ring().begin(), log.ring().end()}), (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace launcher::owner
