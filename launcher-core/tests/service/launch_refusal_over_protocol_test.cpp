// "launch" over the owner protocol refused for what the installed generation is: none left after
// a crash loop, none with a JAR, one whose JAR reaches outside it, one whose entry point is not
// the game's. Each refusal reaches the session with its own error and leaves nothing held.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "supervise/reaper.hpp"
#include "support/protocol_launch.hpp"
#include "support/zip_writer.hpp"

namespace launcher::service {
namespace {

using namespace std::chrono_literals;

std::size_t protocol_instance_records(testing::ProtocolLaunch& p) {
  std::lock_guard lock(p.daemon->state->mutex);
  return p.daemon->state->state.instances.size();
}

TEST(LaunchRefusalOverProtocolTest, ACrashLoopWithNoGoodGenerationLeftIsNotFound) {
  testing::ProtocolLaunch p;
  ASSERT_TRUE(p.session);
  const auto game = p.install();
  for (int crash = 1; crash <= 3; ++crash) {
    SCOPED_TRACE(crash);
    auto crashed = p.launch({"--ack", "--run-ms=300", "--exit=3"});
    ASSERT_TRUE(crashed) << crashed.error().debug();
    ASSERT_TRUE(supervise::wait_outcome(*p.root.supervision->live(), crashed->instance_id, 60s));
    EXPECT_EQ(p.status(crashed->instance_id), "crashed");
  }
  // The third crash quarantined the only generation, and nothing was good before it.
  const auto activation = p.root.store.read_activation("ostrel", "live");
  ASSERT_TRUE(activation);
  EXPECT_FALSE(activation->active);
  EXPECT_TRUE(activation->quarantine.at(game.digest).quarantined_until);

  EXPECT_EQ(p.launch({"--ack"}),
            std::unexpected(CoreError::not_found("installed-generation", "ostrel/live")));
  EXPECT_TRUE(p.holds_nothing());
  EXPECT_EQ(protocol_instance_records(p), 3u);
}

TEST(LaunchRefusalOverProtocolTest, HostileGenerationsAreRefusedAndLeaveNothing) {
  testing::ProtocolLaunch p;
  ASSERT_TRUE(p.session);
  const std::string contract_main = "net.runelite.client.RuneLite";
  const std::string escaping_jar = testing::zip_archive(
      {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nClass-Path: ../outside.jar\r\n"}});
  struct Case {
    std::string operation_id;
    std::optional<std::vector<testing::GameFile>> files;  // none: the test client jar
    std::string main_class;
    CoreError error;
  };
  const std::vector<Case> cases = {
      {"op-no-jar",
       std::vector<testing::GameFile>{{"net/runelite/client/RuneLite.class", "\xca\xfe\xba\xbe"}},
       contract_main,
       CoreError::invalid_argument(
           "launch", "no authorized JAR artifacts in the launch bundle; refusing launch")},
      {"op-escape", std::vector<testing::GameFile>{{"client.jar", escaping_jar}}, contract_main,
       CoreError::verification_mismatch("op-escape", "client.jar",
                                        "Class-Path entries confined to authorized artifacts",
                                        "unlisted Class-Path entry '../outside.jar'")},
      {"op-entry", std::nullopt, "net.example.Other",
       CoreError::conflict(fmt::format("manifest entry point 'net.example.Other' disagrees with "
                                       "the client contract '{}'; refusing launch",
                                       contract_main))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation_id);
    testing::InstallOptions options;
    options.main_class = c.main_class;
    if (c.files) {
      p.install(*c.files, options);
    } else {
      p.install(options);
    }
    EXPECT_EQ(p.launch({"--ack"}, c.operation_id), std::unexpected(c.error));
    EXPECT_TRUE(p.holds_nothing());
    EXPECT_EQ(protocol_instance_records(p), 0u);
  }
}

}  // namespace
}  // namespace launcher::service
