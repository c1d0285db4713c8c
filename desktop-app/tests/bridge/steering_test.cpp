// Development fixture steering: built from the environment, and applied by the bridge to the
// records that reach a real owner server with a recording fake command service.
#include "bridge/steering.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "api/install.hpp"
#include "api/news_fetch.hpp"
#include "api/updates.hpp"
#include "bridge/app_state.hpp"
#include "client/session.hpp"
#include "codec/error_json.hpp"
#include "support/owner_session.hpp"
#include "support/page_caller.hpp"
#include "support/test_daemon.hpp"

namespace launcher::app::bridge {
namespace {

using Env = std::map<std::string, std::string>;

// Returns a lookup that reads `env` by reference, so the map must outlive every call of it; when
// `reads` is given, each call adds one to it, whether or not the name is found.
EnvLookup lookup_in(const Env& env, int* reads = nullptr) {
  return [&env, reads](const char* name) -> std::optional<std::string> {
    if (reads) ++*reads;
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// With development mode off, `build_steering` succeeds with no steering and never calls the
// lookup, even though `unpaired` would be refused in development mode.
TEST(SteeringBuildTest, ReadsTheFourVariablesOnlyInDevelopmentMode) {
  const Env unpaired = {{fixture_origin_env, "https://fixtures.test"},
                        {fixture_key_id_env, "k1"},
                        {fixture_dir_env, "/tmp/fx"}};
  // Counts the lookup calls; it must stay 0 when the mode is off.
  int reads = 0;
  auto off = build_steering(false, lookup_in(unpaired, &reads));
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, std::nullopt);
  EXPECT_EQ(reads, 0);

  // `expected` is nullopt where the case yields no steering at all.
  struct Case {
    const char* what;
    Env env;
    std::optional<DevFixtureSteering> expected;
  };
  // A key id or public key only accompanies an origin or a directory: the key pair alone gives
  // nullopt, while a directory alone gives steering with the other three members empty.
  const std::vector<Case> cases = {
      {"nothing set", {}, std::nullopt},
      {"values trimmed of Unicode white space",
       {{fixture_origin_env, " \t https://fixtures.test\u00a0\n"},
        {fixture_key_id_env, "\u3000k1 "},
        {fixture_public_key_env, "ab"}},
       DevFixtureSteering{"https://fixtures.test", "k1", "ab", std::nullopt}},
      {"blank and empty values count as unset",
       {{fixture_origin_env, " \u2003 "}, {fixture_dir_env, "/tmp/fx"}, {fixture_key_id_env, ""}},
       DevFixtureSteering{std::nullopt, std::nullopt, std::nullopt, "/tmp/fx"}},
      {"a value that is not UTF-8 counts as unset",
       {{fixture_origin_env, "https://\xff"}, {fixture_dir_env, "d"}},
       DevFixtureSteering{std::nullopt, std::nullopt, std::nullopt, "d"}},
      {"a key pair alone steers nothing",
       {{fixture_key_id_env, "k1"}, {fixture_public_key_env, "ab"}},
       std::nullopt},
      {"inner white space stays",
       {{fixture_dir_env, " a b "}},
       DevFixtureSteering{std::nullopt, std::nullopt, std::nullopt, "a b"}},
  };
  // Every case here builds successfully; only a half key pair is refused.
  for (const auto& c : cases) {
    auto built = build_steering(true, lookup_in(c.env));
    ASSERT_TRUE(built) << c.what;
    EXPECT_EQ(*built, c.expected) << c.what;
  }

  // The refusal for a half key pair, reported under the command "startup".
  const std::string half =
      R"({"error":"InvalidArgument","details":{"command":"startup","message":"OSTREL_DEV_FIXTURE_KEY_ID and OSTREL_DEV_FIXTURE_PUBLIC_KEY must be set together or not at all"}})";
  // Three half pairs: a key id without a public key (alongside an origin and a directory), a
  // public key without a key id, and a key id whose public key is blank, which counts as unset.
  for (const Env& env : {unpaired, Env{{fixture_public_key_env, "ab"}, {fixture_dir_env, "d"}},
                         Env{{fixture_key_id_env, "k1"}, {fixture_public_key_env, "  "}}}) {
    auto built = build_steering(true, lookup_in(env));
    ASSERT_FALSE(built);
    EXPECT_EQ(codec::to_text(built.error()), half);
  }
}

// What the fake command service received, per command.
struct Received {
  // Guards the three optionals, which the fake service writes on the daemon's threads while the
  // test reads them.
  std::mutex mutex;
  // Each request stays nullopt until the fake service has handled that command.
  std::optional<api::CheckUpdatesRequest> check;
  std::optional<api::FetchNewsRequest> news;
  std::optional<api::InstallUpdateRequest> install;
};

class SteeringBridgeTest : public ::testing::Test {
 protected:
  SteeringBridgeTest() {
    // Each handler stores the request it received under the mutex and answers with a default
    // response.
    daemon_.fake->dev = true;
    daemon_.fake->on_check_updates = [this](const api::CheckUpdatesRequest& r) {
      std::lock_guard lock(received_.mutex);
      received_.check = r;
      return api::CheckUpdatesResponse{};
    };
    daemon_.fake->on_fetch_news = [this](const api::FetchNewsRequest& r) {
      std::lock_guard lock(received_.mutex);
      received_.news = r;
      return api::FetchNewsResponse{};
    };
    daemon_.fake->on_install = [this](const api::InstallUpdateRequest& r) {
      std::lock_guard lock(received_.mutex);
      received_.install = r;
      return api::InstallUpdateResponse{std::nullopt, std::nullopt, std::nullopt, true};
    };
    // The directory holds an "overlay" directory and three files containing "{}". There is no
    // "bava-manifest.json", which the steering test uses for a game without a manifest. No ".sig"
    // files are written, yet the expected records still name them.
    dir_ = tree_.path() / "fixtures";
    std::filesystem::create_directories(dir_ / "overlay");
    for (const auto* name : {"ostrel-manifest.json", "ostrel-feed.json", "bava-feed.json"}) {
      std::ofstream(dir_ / name) << "{}";
    }
  }
  void SetUp() override {
    // The session connects to the daemon's own root, not to `tree_`.
    auto session = app::testing::connect_session(daemon_.root());
    ASSERT_TRUE(session) << session.error().message();
    session_ = *session;
  }

  // Sends the three steerable commands with the given "req" texts; each has reached the fake
  // service, which kept what arrived, unless a fatal failure says otherwise.
  void send(const std::optional<DevFixtureSteering>& steering, const std::string& check_req,
            const std::string& news_req, const std::string& install_req) {
    {
      // Clearing first means a request kept from an earlier `send` cannot satisfy the final check.
      std::lock_guard lock(received_.mutex);
      received_.check.reset();
      received_.news.reset();
      received_.install.reset();
    }
    // A fresh state carries this call's steering over the one shared session.
    auto state = std::make_shared<const AppState>(AppState{steering, session_});
    for (const auto& [command, req] :
         {std::pair{"check_updates", check_req}, std::pair{"fetch_news", news_req},
          std::pair{"install_update", install_req}}) {
      // Each command's arguments wrap the request text as {"req": ...}.
      const auto answer = app::testing::call(state, command, R"({"req": )" + req + "}");
      ASSERT_TRUE(answer.resolved) << command << ": " << answer.json;
    }
    std::lock_guard lock(received_.mutex);
    // A command that was answered but never reached the fake service leaves its optional empty and
    // fails here.
    ASSERT_TRUE(received_.check && received_.news && received_.install);
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  // First: the daemon's fake service writes here until the daemon has gone.
  Received received_;
  // Declared before `daemon_`, so the fixture directory is removed only after the daemon has gone.
  launcher::testing::TempTree tree_;
  launcher::testing::TestDaemon daemon_;
  std::shared_ptr<client::OwnerSession> session_;
  std::filesystem::path dir_;
};

// A public key of 64 hex digits.
const std::string key_hex(64, 'a');

TEST_F(SteeringBridgeTest, FillsOnlyWhatThePageLeftEmpty) {
  // Full steering. With it, a check without its own fixture gets the origin and the key pair. News
  // and install for "ostrel" get "<game>-feed.json" and "<game>-manifest.json" in the directory,
  // each with ".sig" appended for the signature, plus the key pair and the overlay directory.
  const DevFixtureSteering full{"https://fixtures.test", "k1", key_hex, dir_.string()};
  ASSERT_NO_FATAL_FAILURE(send(full, "{}", R"({"game": "ostrel"})",
                               R"({"game": "ostrel", "channel": "beta", "version": "7"})"));
  EXPECT_EQ(received_.check->fixture,
            (api::CheckUpdatesFixture{"https://fixtures.test", "k1", key_hex}));
  EXPECT_EQ(received_.news->feed_fixture,
            (api::DevNewsFixture{path("ostrel-feed.json"), path("ostrel-feed.json.sig"), "k1",
                                 key_hex, path("overlay")}));
  EXPECT_EQ(received_.install->manifest_fixture,
            (api::DevManifestFixture{path("ostrel-manifest.json"), path("ostrel-manifest.json.sig"),
                                     "k1", key_hex, path("overlay")}));

  // The page's own fixtures stay; news without a game and a game without a manifest are not
  // steered.
  ASSERT_NO_FATAL_FAILURE(send(full, R"({"fixture": {"origin": "https://page.test"}})", "{}",
                               R"({"game": "bava", "channel": "live", "version": "latest"})"));
  // The page's origin stays, and the key members are not filled in beside it.
  EXPECT_EQ(received_.check->fixture, (api::CheckUpdatesFixture{"https://page.test", {}, {}}));
  EXPECT_EQ(received_.news->feed_fixture, std::nullopt);
  // "bava" has a feed file but no manifest file, so its install record is left as sent.
  EXPECT_EQ(received_.install->manifest_fixture, std::nullopt);
  const std::string page_manifest =
      R"({"game": "ostrel", "channel": "live", "version": "latest", "manifest_fixture": )"
      R"({"manifest_path": "/p/m.json", "sig_path": "/p/m.sig"}})";
  ASSERT_NO_FATAL_FAILURE(
      send(full, "{}", R"({"game": "ostrel", "feed_fixture": {"feed_path": "f", "sig_path": "s"}})",
           page_manifest));
  // The page's own feed and manifest fixtures arrive exactly as sent, with no key pair or overlay
  // added.
  EXPECT_EQ(received_.news->feed_fixture, (api::DevNewsFixture{"f", "s", {}, {}, {}}));
  EXPECT_EQ(received_.install->manifest_fixture,
            (api::DevManifestFixture{"/p/m.json", "/p/m.sig", {}, {}, {}}));
}

TEST_F(SteeringBridgeTest, EachSteeringNeedsItsOwnVariable) {
  const std::string check = R"({"game": "ostrel"})";
  const std::string news = R"({"game": "ostrel"})";
  const std::string install = R"({"game": "ostrel", "channel": "live", "version": "latest"})";

  // With only an origin, the check gets that origin alone; news and install need the directory.
  ASSERT_NO_FATAL_FAILURE(
      send(DevFixtureSteering{"https://fixtures.test", {}, {}, {}}, check, news, install));
  EXPECT_EQ(received_.check->fixture, (api::CheckUpdatesFixture{"https://fixtures.test", {}, {}}));
  EXPECT_EQ(received_.news->feed_fixture, std::nullopt);
  EXPECT_EQ(received_.install->manifest_fixture, std::nullopt);

  // Only the directory, whose "overlay" is a regular file: no check fixture, no key members, no
  // overlay.
  std::filesystem::remove(dir_ / "overlay");
  // The overlay path now exists but is a regular file, so steering must leave the overlay member
  // empty.
  std::ofstream(dir_ / "overlay") << "not a directory";
  ASSERT_NO_FATAL_FAILURE(
      send(DevFixtureSteering{{}, {}, {}, dir_.string()}, check, news, install));
  // Without an origin, no check fixture is made, yet the page's game still reaches the service.
  EXPECT_EQ(received_.check->fixture, std::nullopt);
  EXPECT_EQ(received_.check->game, "ostrel");
  // The file paths still come from the directory; the key members stay empty because no key pair
  // was given.
  EXPECT_EQ(
      received_.news->feed_fixture,
      (api::DevNewsFixture{path("ostrel-feed.json"), path("ostrel-feed.json.sig"), {}, {}, {}}));
  EXPECT_EQ(received_.install->manifest_fixture,
            (api::DevManifestFixture{
                path("ostrel-manifest.json"), path("ostrel-manifest.json.sig"), {}, {}, {}}));

  // No steering: every record arrives as the page sent it.
  ASSERT_NO_FATAL_FAILURE(send(std::nullopt, check, news, install));
  EXPECT_EQ(received_.check->fixture, std::nullopt);
  EXPECT_EQ(received_.news->feed_fixture, std::nullopt);
  EXPECT_EQ(received_.install->manifest_fixture, std::nullopt);
}

}  // namespace
}  // namespace launcher::app::bridge
