/*
 * Tests the registry that routes health pings to one queue per operation id. `open` creates that
 * queue and returns its receiver, `deliver` pushes a ping into the matching open queue, and
 * `await` on the receiver pops pings in arrival order or waits up to its time-out. `deliver`
 * answers nullopt when no queue is open for the id, true when it queued the ping, and false once
 * the receiver is gone. Closing or reopening an id closes the old queue, so a waiting `await`
 * returns at once.
 */
#include "service/health_ping_registry.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace launcher::service {
namespace {

// Only the operation id and pid vary; the two 64-character strings and the version are fixed, so
// ping equality in these tests turns on those two arguments.
selfupdate::HealthPing ping_for(std::string operation_id, std::uint64_t pid) {
  return {std::move(operation_id), std::string(64, 'a'), std::string(64, 'b'), "0.1.29", pid};
}

TEST(HealthPingRegistryTest, DeliversOnlyToTheOperationsOpenQueue) {
  HealthPingRegistry registry;
  // No queue is open yet, so the ping has nowhere to go and the answer is nullopt rather than
  // false.
  EXPECT_EQ(registry.deliver(ping_for("op-1", 7)), std::nullopt);

  auto receiver = registry.open("op-1");
  // A ping for another id is never routed into op-1's queue.
  EXPECT_EQ(registry.deliver(ping_for("op-2", 7)), std::nullopt);
  EXPECT_EQ(registry.deliver(ping_for("op-1", 7)), true);
  EXPECT_EQ(registry.deliver(ping_for("op-1", 8)), true);
  // A zero time-out still takes what is already queued, in order.
  EXPECT_EQ(receiver.await(std::chrono::nanoseconds(0)), ping_for("op-1", 7));
  EXPECT_EQ(receiver.await(std::chrono::nanoseconds(0)), ping_for("op-1", 8));
  EXPECT_EQ(receiver.await(std::chrono::nanoseconds(0)), std::nullopt);

  registry.close("op-1");
  // After close the id has no queue again, so delivery answers as it did before open.
  EXPECT_EQ(registry.deliver(ping_for("op-1", 7)), std::nullopt);
  // A closed, empty queue answers at once whatever the time-out.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver.await(std::chrono::seconds(30)), std::nullopt);
  // The five-second bound only shows that await returned without sleeping out its thirty-second
  // time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(HealthPingRegistryTest, AwaitTakesAPingThatArrivesWhileItWaitsAndFailsAfterReceiverGone) {
  HealthPingRegistry registry;
  {
    auto receiver = registry.open("op-1");
    // The 30 ms sleep makes the ping arrive while await is already blocked, not before it starts.
    std::thread sender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(registry.deliver(ping_for("op-1", 9)), true);
    });
    EXPECT_EQ(receiver.await(std::chrono::seconds(5)), ping_for("op-1", 9));
    sender.join();
    EXPECT_EQ(receiver.await(std::chrono::milliseconds(20)), std::nullopt);
  }
  // The receiver's scope has ended, so the queue is still registered but has no reader: false
  // here, unlike nullopt for an id with no queue.
  EXPECT_EQ(registry.deliver(ping_for("op-1", 9)), false);

  // Opening again replaces the dead queue; the old receiver's queue is closed.
  auto first = registry.open("op-2");
  auto second = registry.open("op-2");
  // The second open closed first's queue, so this returns nullopt at once instead of waiting five
  // seconds.
  EXPECT_EQ(first.await(std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(registry.deliver(ping_for("op-2", 1)), true);
  EXPECT_EQ(second.await(std::chrono::nanoseconds(0)), ping_for("op-2", 1));
}

}  // namespace
}  // namespace launcher::service
