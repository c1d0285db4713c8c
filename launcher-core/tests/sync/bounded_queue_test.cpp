/*
 * Checks the bounded queue's two halves: the capacity limit, the pollable descriptors that signal
 * waiting data or a gone peer, draining after the sender ends, blocking send, and a receive
 * deadline.
 */
#include "sync/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace launcher::sync {
namespace {

using namespace std::chrono_literals;

// A zero deadline makes this a non-blocking check that is true only when the descriptor is already
// ready.
bool readable(int fd) {
  return net::wait_one(fd, POLLIN, net::Deadline::after(0ms)).status == net::WaitStatus::ready;
}

TEST(BoundedQueueTest, TrySendReportsFullAndClosed) {
  auto [tx, rx] = make_bounded_queue<int>(2);
  EXPECT_FALSE(readable(rx.readable_fd()));
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_TRUE(readable(rx.readable_fd()));
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  // With capacity 2 the third send reports full instead of waiting.
  EXPECT_EQ(tx.try_send(3), TrySend::full);
  EXPECT_EQ(rx.try_recv().item, 1);
  EXPECT_EQ(rx.try_recv().item, 2);
  EXPECT_EQ(rx.try_recv().status, Receiver<int>::Status::empty);
  EXPECT_FALSE(readable(rx.readable_fd()));
  { auto gone = std::move(rx); }
  // The receiver was moved into a scope that has ended, so sends now report closed and the
  // sender's gone descriptor turns readable.
  EXPECT_EQ(tx.try_send(4), TrySend::closed);
  EXPECT_TRUE(readable(tx.receiver_gone_fd()));
}

TEST(BoundedQueueTest, ReceiverDrainsThenSeesTheEnd) {
  auto [tx, rx] = make_bounded_queue<int>(4);
  tx.try_send(1);
  tx.try_send(2);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(readable(rx.readable_fd()));
  EXPECT_EQ(rx.recv().item, 1);
  EXPECT_EQ(rx.recv().item, 2);
  EXPECT_EQ(rx.recv().status, Receiver<int>::Status::ended);
  // The descriptor stays readable once the sender is gone, so a poller wakes up to learn of the
  // end.
  EXPECT_TRUE(readable(rx.readable_fd()));
}

TEST(BoundedQueueTest, BlockingSendWaitsForRoomOrAGoneReceiver) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread consumer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rx.recv().item, 1);
    EXPECT_EQ(rx.recv().item, 2);
    auto gone = std::move(rx);
  });
  // The single slot is already taken, so this blocks until the consumer receives 1 after its 20 ms
  // sleep.
  EXPECT_TRUE(tx.send(2));
  consumer.join();
  // The consumer dropped the receiver on leaving, so a blocking send returns false instead of
  // waiting.
  EXPECT_FALSE(tx.send(3));
}

TEST(BoundedQueueTest, RecvHonoursItsDeadline) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv(net::Deadline::after(30ms)).status, Receiver<int>::Status::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace launcher::sync
