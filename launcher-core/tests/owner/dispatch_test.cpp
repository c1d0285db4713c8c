/*
 * Drives dispatch_command against a fake core API, with each call made while holding a guard
 * entered on an authority gate built from a freshly taken owner lock. The tests cover how the
 * operation id reaches a launch, exact name matching, commands with fixed or special answers, and
 * a worker job that throws. A final table covers the per-command parameter checks that
 * validate_params applies.
 */
#include "owner/dispatch.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

#include "service/params.hpp"
#include "support/fake_core_api.hpp"
#include "support/temp_tree.hpp"

namespace launcher::owner {
namespace {

using json = nlohmann::ordered_json;
using launcher::testing::FakeCoreApi;
using launcher::testing::TempTree;

// Members initialise in declaration order, and the chain depends on it: the lock is taken in the
// temp root, and the gate is then built from the lock's file.
struct Fixture {
  TempTree root;
  OwnerLock lock = std::move(*OwnerLock::acquire_once(root.path()));
  std::shared_ptr<AuthorityGate> gate = AuthorityGate::create(lock.file());
  std::shared_ptr<FakeCoreApi> fake = std::make_shared<FakeCoreApi>();

  OpResult dispatch(const std::string& command, json params,
                    std::optional<std::string> id = std::nullopt) {
    // Each call enters the gate anew and keeps the guard alive through dispatch; the worker test
    // shows the gate counting the call as in flight until it returns.
    auto guard = std::make_shared<GateGuard>(std::move(*gate->enter()));
    return dispatch_command(fake, guard, command, std::move(params), id);
  }
};

TEST(DispatchTest, LaunchReceivesTheEffectiveOperationId) {
  Fixture f;
  auto reply =
      f.dispatch("launch", json::parse(R"({"game":"ostrel","channel":"live","profile":"p"})"), "x");
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ((*reply)["operation_id"], "x");
  EXPECT_EQ((*reply)["instance_id"], "inst-1");
}

TEST(DispatchTest, UnknownNamesAreRefusedAsReceived) {
  Fixture f;
  // Names are matched exactly, so a capital letter or a trailing space fails. subscribe is not
  // dispatchable either, even though its parameters pass the table below. The error quotes the
  // name as received.
  for (const std::string name : {"Launch", "launch ", "subscribe"}) {
    EXPECT_EQ(
        f.dispatch(name, json()),
        OpResult(std::unexpected(CoreError::invalid_argument(name, "Unknown command: " + name))));
  }
}

TEST(DispatchTest, SpecialAnswers) {
  Fixture f;
  auto accepted = f.dispatch("self_update_health_ping",
                             json::parse(R"({"nonce":"good","build_identity":"b","version":"1",)"
                                         R"("pid":7})"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->dump(), R"({"status":"accepted","fenced":true})");
  // A ping whose nonce the fake rejects gets one message that does not say which of the checks
  // failed.
  EXPECT_EQ(
      f.dispatch("self_update_health_ping",
                 json::parse(R"({"nonce":"bad","build_identity":"b","version":"1","pid":7})")),
      OpResult(std::unexpected(CoreError::invalid_argument(
          "self_update_health_ping",
          "health ping rejected: unexpected operation, nonce, build, or process"))));
  EXPECT_EQ(f.dispatch("dev.watch", json()),
            OpResult(std::unexpected(CoreError::not_implemented("dev.watch", "plan_01", "later"))));
  // Parameters are ignored here and for list_games, even when they are a bare string.
  auto proof = f.dispatch("self_update_activation_status", json::parse(R"({"ignored":1})"));
  ASSERT_TRUE(proof);
  EXPECT_EQ((*proof)["state"], "activation_complete");
  auto games = f.dispatch("list_games", json::parse(R"("anything")"));
  ASSERT_TRUE(games);
  EXPECT_EQ((*games)["games"][0]["id"], "ostrel");
  auto bad = f.dispatch("launch", json());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), CoreError::invalid_argument(
                             "launch", "invalid type: null, expected struct LaunchRequest"));
}

TEST(DispatchTest, WorkerJobCountsAsInFlightAndReportsAFailedWorker) {
  Fixture f;
  // running tells the test that the fake has entered the job, and release holds it there so
  // in_flight can be read mid-job. When the job resumes, its thrown exception becomes an io error
  // naming the command.
  std::latch running(1), release(1);
  f.fake->on_install =
      [&](const api::InstallUpdateRequest&) -> service::Result<api::InstallUpdateResponse> {
    running.count_down();
    release.wait();
    throw std::runtime_error("boom");
  };
  std::thread caller([&] {
    auto reply = f.dispatch(
        "install_update", json::parse(R"({"game":"ostrel","channel":"live","version":"1"})"), "op");
    EXPECT_EQ(reply,
              OpResult(std::unexpected(CoreError::io("install_update worker failed: boom"))));
  });
  running.wait();
  EXPECT_EQ(f.gate->in_flight(), 1u);
  release.count_down();
  caller.join();
  EXPECT_EQ(f.gate->in_flight(), 0u);
}

// An empty error means the parameters are accepted; otherwise the expected message is wrapped as
// invalid_argument with the command as given.
TEST(ParamsTest, ValidationTable) {
  struct Case {
    std::string command;
    std::string params;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"snapshot", R"({"x":1})", ""},
      {"get_news", "null", ""},
      {"dev.watch", "{}", ""},
      {"set_settings", "{}", ""},
      {"subscribe", "null", ""},
      {"subscribe", R"({"since_sequence":null,"epoch":null})", ""},
      {"launch", "null", "invalid type: null, expected struct LaunchRequest"},
      {"launch", "{}", "missing field `game`"},
      {"subscribe", R"({"since_sequence":"x"})", "invalid type: string \"x\", expected usize"},
      {"subscribe", "5", "invalid type: integer `5`, expected struct SubscribeRequest"},
      {"Snapshot", "null", "Unknown command: Snapshot"},
  };
  for (const auto& c : cases) {
    auto r = service::validate_params(c.command, json::parse(c.params));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.command << " " << r.error().debug();
    } else {
      ASSERT_FALSE(r) << c.command;
      EXPECT_EQ(r.error(), CoreError::invalid_argument(c.command, c.error));
    }
  }
  // set_settings with an empty object passes, but a poll_minutes of 0 fails, and the error's
  // command field is still set.
  auto poll = service::validate_params("set_settings", json::parse(R"({"poll_minutes":0})"));
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().field("command"), "set_settings");
}

}  // namespace
}  // namespace launcher::owner
