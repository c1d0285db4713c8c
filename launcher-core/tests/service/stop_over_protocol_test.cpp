// "stop_instance" over the owner protocol for games the daemon launched: the stand-in client jar
// started by "launch" on a real jlink runtime, its monitor and reaper, the reply and the events a
// subscriber sees, all through an owner session.
#include <gtest/gtest.h>

#include <chrono>

#include "api/events.hpp"
#include "net/deadline.hpp"
#include "support/patience.hpp"
#include "support/protocol_launch.hpp"

namespace launcher::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto protocol_stop_grace = 3s;

supervise::SupervisionTimings protocol_stop_timings() {
  auto timings = testing::short_supervision_timings();
  // Long enough for a loaded machine's JVM to run its shutdown on SIGTERM.
  timings.stop_grace = protocol_stop_grace;
  timings.stop.escalation_extra = 1s;
  return timings;
}

// The events naming `id` up to its end, as the subscriber receives them.
std::vector<api::CoreEvent> protocol_stop_events(client::ClientEventReceiver& events,
                                                 const std::string& id) {
  std::vector<api::CoreEvent> seen;
  const auto deadline = net::Deadline::after(60s);
  while (true) {
    auto got = events.recv(deadline);
    if (!got.item) return seen;
    const auto& event = got.item->event;
    const auto names_id = [&](const auto& e) { return e.instance_id == id; };
    bool ends = false;
    bool named = false;
    if (const auto* started = std::get_if<api::InstanceStarted>(&event)) {
      named = names_id(*started);
    } else if (const auto* stopped = std::get_if<api::InstanceStopped>(&event)) {
      named = ends = names_id(*stopped);
    } else if (const auto* crashed = std::get_if<api::InstanceCrashed>(&event)) {
      named = ends = names_id(*crashed);
    }
    if (named) seen.push_back(event);
    if (ends) return seen;
  }
}

struct StopCase {
  std::string name;
  std::vector<std::string> args;
  bool force;
  std::optional<std::int32_t> exit_code;
};

// Launches a client with the case's arguments and stops it over the protocol: the reply, the
// record, nothing held and the events the subscriber sees. `took` is how long the stop took.
void stop_one(testing::ProtocolLaunch& p, client::ClientEventReceiver& events, const StopCase& c,
              Clock::duration& took) {
  auto launched = p.launch(c.args);
  ASSERT_TRUE(launched) << launched.error().debug();
  const auto& id = launched->instance_id;
  EXPECT_EQ(p.status(id), "running");

  const auto begun = Clock::now();
  auto reply = p.stop(id, c.force);
  took = Clock::now() - begun;
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(*reply, (api::StopInstanceResponse{id, true, c.exit_code}));
  EXPECT_EQ(p.status(id), "stopped");
  EXPECT_TRUE(p.holds_nothing());
  EXPECT_EQ(protocol_stop_events(events, id),
            (std::vector<api::CoreEvent>{
                api::InstanceStarted{id, "ostrel", "live", "main", launched->pid},
                api::InstanceStopped{id, c.exit_code}}));
}

TEST(StopOverProtocolTest, OwnedClientsEndByTermAndAfterTheGrace) {
  testing::ProtocolLaunch p(protocol_stop_timings());
  ASSERT_TRUE(p.session);
  p.install();
  auto subscription = p.session->subscribe_resume(0, std::nullopt);
  ASSERT_TRUE(subscription) << subscription.error().debug();

  // The JVM ends on SIGTERM with 128 + 15, and the reaper records it.
  const StopCase term{"term", {"--ack"}, false, 143};
  auto took = Clock::duration::zero();
  ASSERT_NO_FATAL_FAILURE(stop_one(p, subscription->events(), term, took));
  // A client deaf to SIGTERM is killed once the grace has passed.
  const StopCase grace{"grace", {"--ack", "--ignore-term"}, false, std::nullopt};
  ASSERT_NO_FATAL_FAILURE(stop_one(p, subscription->events(), grace, took));
  EXPECT_GE(took, protocol_stop_grace);
}

TEST(StopOverProtocolTest, AForcedStopKillsAtOnceWithoutWaitingForTheGrace) {
  // A grace no loaded machine comes near: a stop that sent SIGTERM first would wait all of it
  // for a client deaf to SIGTERM.
  auto timings = protocol_stop_timings();
  timings.stop_grace = testing::patience;
  testing::ProtocolLaunch p(timings);
  ASSERT_TRUE(p.session);
  p.install();
  auto subscription = p.session->subscribe_resume(0, std::nullopt);
  ASSERT_TRUE(subscription) << subscription.error().debug();

  // The first signal is SIGKILL.
  const StopCase force{"force", {"--ack", "--ignore-term"}, true, std::nullopt};
  auto took = Clock::duration::zero();
  ASSERT_NO_FATAL_FAILURE(stop_one(p, subscription->events(), force, took));
  EXPECT_LT(took, timings.stop_grace);
}

}  // namespace
}  // namespace launcher::service
