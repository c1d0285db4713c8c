// "stop_instance" over the owner protocol for games the daemon launched: the stand-in client jar
// started by "launch" on a real jlink runtime, its monitor and reaper, the reply and the events a
// subscriber sees, all through an owner session.
#include <gtest/gtest.h>

#include <chrono>

#include "api/events.hpp"
#include "net/deadline.hpp"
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

TEST(StopOverProtocolTest, OwnedClientsEndByTermByForceAndAfterTheGrace) {
  testing::ProtocolLaunch p(protocol_stop_timings());
  p.install();
  auto subscription = p.session->subscribe_resume(0, std::nullopt);
  ASSERT_TRUE(subscription) << subscription.error().debug();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool force;
    std::optional<std::int32_t> exit_code;
    bool outlasts_grace;
  };
  const std::vector<Case> cases = {
      // The JVM ends on SIGTERM with 128 + 15, and the reaper records it.
      {"term", {"--ack"}, false, 143, false},
      // A client deaf to SIGTERM ends at once: the first signal is SIGKILL.
      {"force", {"--ack", "--ignore-term"}, true, std::nullopt, false},
      {"grace", {"--ack", "--ignore-term"}, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto launched = p.launch(c.args);
    ASSERT_TRUE(launched) << launched.error().debug();
    const auto& id = launched->instance_id;
    EXPECT_EQ(p.status(id), "running");

    const auto begun = Clock::now();
    auto reply = p.stop(id, c.force);
    const auto took = Clock::now() - begun;
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(*reply, (api::StopInstanceResponse{id, true, c.exit_code}));
    if (c.outlasts_grace) {
      EXPECT_GE(took, protocol_stop_grace);
    }
    if (c.force) {
      EXPECT_LT(took, protocol_stop_grace);
    }
    EXPECT_EQ(p.status(id), "stopped");
    EXPECT_TRUE(p.holds_nothing());
    EXPECT_EQ(protocol_stop_events(subscription->events(), id),
              (std::vector<api::CoreEvent>{
                  api::InstanceStarted{id, "ostrel", "live", "main", launched->pid},
                  api::InstanceStopped{id, c.exit_code}}));
  }
}

}  // namespace
}  // namespace launcher::service
