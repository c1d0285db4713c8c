/*
 * Tests fix ShutdownSignal's broadcast behaviour. A send reaches only receivers subscribed before
 * it, and each receiver queues its own copies behind a pollable descriptor. Overflow past
 * shutdown_signal_capacity surfaces as one extra message, and the end of the last sender copy
 * arrives as a lasting message.
 */
#include "owner/shutdown_signal.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <optional>

namespace launcher::owner {
namespace {

// Zero-timeout poll: reports readiness without blocking.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

TEST(ShutdownSignalTest, AMessageReachesEveryReceiverSubscribedBeforeIt) {
  ShutdownSignal signal;
  // send returns how many receivers it reached, so zero before any subscribe.
  EXPECT_EQ(signal.send(), 0u);
  auto first = signal.subscribe();
  auto second = signal.subscribe();
  EXPECT_FALSE(first.ready());
  EXPECT_FALSE(readable(first.fd()));
  EXPECT_EQ(signal.send(), 2u);
  auto late = signal.subscribe();
  EXPECT_TRUE(readable(first.fd()));
  EXPECT_TRUE(first.try_take());
  EXPECT_FALSE(first.try_take());
  EXPECT_FALSE(readable(first.fd()));
  EXPECT_TRUE(second.try_take());
  EXPECT_FALSE(late.ready());
}

TEST(ShutdownSignalTest, UnreadMessagesQueueUpAndOverflowIsReportedOnce) {
  ShutdownSignal signal;
  auto receiver = signal.subscribe();
  signal.send();
  signal.send();
  EXPECT_TRUE(receiver.try_take());
  EXPECT_TRUE(receiver.try_take());
  EXPECT_FALSE(receiver.try_take());
  // Three sends beyond capacity overflow the queue; the receiver still sees capacity messages plus
  // one lag report.
  for (std::size_t i = 0; i < shutdown_signal_capacity + 3; ++i) signal.send();
  std::size_t taken = 0;
  while (receiver.try_take()) ++taken;
  EXPECT_EQ(taken, shutdown_signal_capacity + 1);  // the queued ones and one lag report
}

TEST(ShutdownSignalTest, TheEndOfEverySenderReachesTheReceivers) {
  std::optional<ShutdownSignal> signal(std::in_place);
  auto copy = *signal;
  auto receiver = signal->subscribe();
  signal.reset();
  EXPECT_FALSE(receiver.ready());  // a copy still sends
  // Replacing the last remaining copy ends the sending side, which the receiver sees as a message.
  copy = ShutdownSignal();
  EXPECT_TRUE(readable(receiver.fd()));
  EXPECT_TRUE(receiver.try_take());
  EXPECT_TRUE(receiver.try_take());  // the end stays
}

}  // namespace
}  // namespace launcher::owner
