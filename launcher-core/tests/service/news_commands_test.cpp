// "fetch_news", "get_news" and "get_important" with the real service and news engine: manifests
// cached as the update checker leaves them, a production trust store holding a key made here,
// and feeds, sidecars and images served by a real HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/pipeline.hpp"
#include "catalog/syntax.hpp"
#include "install/store.hpp"
#include "news/store.hpp"
#include "service/default_core_service.hpp"
#include "support/file_bytes.hpp"
#include "support/https_server.hpp"
#include "support/owner_fixtures.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"
#include "support/test_daemon.hpp"
#include "trust/store.hpp"

namespace launcher::service {
namespace {

using Json = nlohmann::ordered_json;
using testing::Route;

// Both feeds share one host name and differ only by path, so one server routes both; image_path is
// also the relative path the fixture overlay mirrors under overlay/news.
const std::string ostrel_feed_path = "/news/feed.json";
const std::string ostrel_feed_url = "https://client.ostrel.example" + ostrel_feed_path;
const std::string bava_feed_path = "/news/bava.json";
const std::string bava_feed_url = "https://client.ostrel.example" + bava_feed_path;
const std::string image_path = "/news/img.png";
// feed_item pins image_sha256 to these bytes, and tests compare the cached image file against
// them.
const std::string image_bytes = "image bytes";

// Item with a fixed kind, title, summary and published_at of 10; the image fields are added only
// when asked for, with the digest of image_bytes.
Json feed_item(std::string id, std::string game = "ostrel", bool with_image = false) {
  Json j = {{"id", std::move(id)}, {"game", std::move(game)}, {"kind", "update"},
            {"title", "T"},        {"summary", "S"},          {"published_at", 10}};
  if (with_image) {
    j["image_url"] = "https://client.ostrel.example" + image_path;
    j["image_sha256"] = catalog::sha256_hex(image_bytes);
  }
  return j;
}

// Shapes the feed body only; serve_feed signs it. Without a sequence the schema is set to 1 and
// sequence and issued_at are removed, which the replay test shows being taken as sequence 0.
Json signed_feed(std::string game, std::optional<std::uint64_t> sequence, std::vector<Json> items) {
  Json feed = testing::news_feed_value();
  feed["game"] = std::move(game);
  if (sequence) {
    feed["sequence"] = *sequence;
  } else {
    feed["schema"] = 1;
    feed.erase("sequence");
    feed.erase("issued_at");
  }
  feed["items"] = std::move(items);
  return feed;
}

// Service over a temp tree whose trust store holds only the key made here, fetching through the
// local HTTPS server's fetch config.
struct NewsService {
  testing::TempTree tree;
  testing::HttpsServer server;
  testing::TestKey key = testing::TestKey::make();
  owner::SharedOwnerState state = testing::fresh_shared_state();
  std::unique_ptr<DefaultCoreService> service;

  explicit NewsService(bool dev = false, net::FetchTimings timings = {}) {
    auto anchor = trust::TrustAnchor::make(key.key_id, key.public_hex, 1);
    EXPECT_TRUE(anchor);
    // This trust store file at the tree root is what fetch_news reads; deleting it later gives the
    // no-trust-anchor refusal.
    EXPECT_TRUE(trust::TrustStoreCore::genesis(*anchor).save_to(tree / "trust-store.json"));
    service = std::make_unique<DefaultCoreService>(setup(dev, timings));
  }
  // Kept separate so a second service, as in the daemon test, can be built on the same data
  // directory and server with another owner state.
  CoreServiceSetup setup(bool dev, net::FetchTimings timings = {}) const {
    return CoreServiceSetup::with_state_and_dir(state, tree.path(), dev)
        .with_install_root(tree / "installs")
        .with_fetch_config(server.fetch_config(timings));
  }

  // What the update checker leaves for a verified release of `game` naming `feed_url`.
  void cache_manifest(const std::string& game, const std::string& feed_url,
                      std::uint64_t sequence = 5, const std::string& channel = "live") {
    // The sequence in the manifest and in the receipt match, and the receipt's digest is of the
    // exact bytes cached, as a verified release would leave them.
    auto manifest = testing::manifest_value(key.key_id, "public", sequence);
    manifest["game"] = game;
    manifest["channel"] = channel;
    manifest["news"]["feed_url"] = feed_url;
    const auto bytes = manifest.dump();
    const trust::InstallReceipt receipt{
        1, game, channel, sequence, catalog::sha256_hex(bytes), key.key_id, 1};
    const auto cached = service->install_store()->cache_verified_manifest(
        game, channel, bytes, key.sidecar(catalog::manifest_role, bytes), receipt);
    // ASSERT is usable here because the function returns void.
    ASSERT_TRUE(cached) << cached.error().debug();
  }
  // Serves the signed feed (padded with blanks to `size` when given) and its sidecar.
  std::string serve_feed(const std::string& path, const Json& feed, std::size_t size = 0) {
    auto text = feed.dump();
    // resize pads with spaces up to size; the sidecar below is signed over the padded text, so the
    // feed still verifies at the new length.
    if (size != 0) text.resize(size, ' ');
    server.route(path, Route::ok(text));
    server.route(path + ".sig", Route::ok(key.sidecar(catalog::news_role, text)));
    return text;
  }
  Result<api::FetchNewsResponse> fetch(std::optional<std::string> game = std::nullopt) {
    return service->fetch_news({std::move(game), std::nullopt});
  }
  // Every file of the news cache with its bytes.
  std::string news_snapshot() const {
    std::string out;
    const auto root = tree / "news";
    if (!std::filesystem::exists(root)) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_directory()) continue;
      out += entry.path().string() + "=" + testing::read_bytes(entry.path()) + ";";
    }
    return out;
  }
  news::NewsStore news_store() const { return news::NewsStore(tree / "news"); }
};

// Runs the service inside a test daemon and drives fetch_news, get_news and get_important as
// protocol requests.
TEST(NewsCommandsTest, FetchesAndAnswersOverTheProtocol) {
  NewsService s;
  s.cache_manifest("ostrel", ostrel_feed_url);
  s.cache_manifest("bava", bava_feed_url);
  auto important = feed_item("notice");
  important["kind"] = "important";
  important["expires_at"] = testing::test_not_after;
  important["published_at"] = 20;
  s.serve_feed(ostrel_feed_path,
               signed_feed("ostrel", 7, {feed_item("n1", "ostrel", true), important}));
  s.serve_feed(bava_feed_path, signed_feed("bava", 1, {feed_item("b1", "bava")}));
  s.server.route(image_path, Route::ok(image_bytes));

  testing::DaemonOptions options;
  // The daemon supplies its own owner state; the service is otherwise built from the same setup,
  // so it reads the manifests and trust store cached above.
  options.make_service = [&](owner::SharedOwnerState state) -> std::shared_ptr<CoreApi> {
    auto setup = s.setup(false);
    setup.state = std::move(state);
    return std::make_shared<DefaultCoreService>(std::move(setup));
  };
  testing::TempTree daemon_root;
  testing::TestDaemon d(options, &daemon_root.path());
  auto c = d.proven_client();
  const auto fetched = c->request(d.token(), "fetch_news", "{}");
  ASSERT_EQ(fetched["success"], true) << fetched.dump();
  // Three new items across both feeds (n1, notice, b1) and one image, for n1.
  EXPECT_EQ(fetched["data"]["new"], 3);
  EXPECT_EQ(fetched["data"]["images"], 1);
  EXPECT_EQ(fetched["data"]["skipped"], 0);
  EXPECT_GT(fetched["data"]["last_updated"].get<std::int64_t>(), 0);

  const auto listed = c->request(d.token(), "get_news", "{}");
  ASSERT_EQ(listed["success"], true) << listed.dump();
  EXPECT_EQ(listed["data"]["rendered_from_cache"], true);
  const auto& items = listed["data"]["items"];
  ASSERT_EQ(items.size(), 3u);
  // The notice, published at 20, comes first; the two items published at 10 follow with bava's b1
  // ahead of ostrel's n1.
  EXPECT_EQ(items[0]["id"], "notice");
  EXPECT_EQ(items[1]["game"], "bava");
  EXPECT_EQ(items[2]["id"], "n1");
  // The cached item drops the remote image URL and points at a cache file holding the image bytes.
  EXPECT_TRUE(items[2]["image_url"].is_null());
  EXPECT_EQ(items[2]["image_digest"], catalog::sha256_hex(image_bytes));
  EXPECT_EQ(testing::read_bytes(items[2]["image_cache_path"].get<std::string>()), image_bytes);

  const auto notices = c->request(d.token(), "get_important", R"({"game":"ostrel"})");
  ASSERT_EQ(notices["success"], true) << notices.dump();
  ASSERT_EQ(notices["data"]["items"].size(), 1u);
  EXPECT_EQ(notices["data"]["items"][0]["id"], "notice");
}

TEST(NewsCommandsTest, FeedAndSidecarBounds) {
  NewsService s;
  s.cache_manifest("ostrel", ostrel_feed_url);
  const auto feed = signed_feed("ostrel", 7, {feed_item("n1")});
  // A feed padded to exactly 262,144 bytes is accepted; one byte more is refused below.
  s.serve_feed(ostrel_feed_path, feed, 262'144);
  ASSERT_TRUE(s.fetch("ostrel")) << s.fetch("ostrel").error().debug();

  s.serve_feed(ostrel_feed_path, signed_feed("ostrel", 8, {}), 262'145);
  // The sidecar request count and the cache are captured so the oversize refusal can be shown to
  // fetch no sidecar and change nothing.
  const auto sidecar_requests = s.server.requests(ostrel_feed_path + ".sig");
  const auto before = s.news_snapshot();
  EXPECT_EQ(s.fetch("ostrel"), std::unexpected(CoreError::invalid_argument(
                                   "fetch_news", "fetched document at '" + ostrel_feed_url +
                                                     "' exceeds the size limit")));
  EXPECT_EQ(s.server.requests(ostrel_feed_path + ".sig"), sidecar_requests);
  EXPECT_EQ(s.news_snapshot(), before);

  const auto text = s.serve_feed(ostrel_feed_path, signed_feed("ostrel", 9, {}));
  auto sidecar = s.key.sidecar(catalog::news_role, text);
  // The sidecar padded to 4,096 bytes is accepted with feed sequence 9; at 4,097 the fetch is
  // refused, and the stored sequence mark stays at 9 instead of 10.
  sidecar.resize(4'096, ' ');
  s.server.route(ostrel_feed_path + ".sig", Route::ok(sidecar));
  EXPECT_TRUE(s.fetch("ostrel"));
  sidecar.push_back(' ');
  s.serve_feed(ostrel_feed_path, signed_feed("ostrel", 10, {}));
  s.server.route(ostrel_feed_path + ".sig", Route::ok(sidecar));
  EXPECT_EQ(s.fetch("ostrel"), std::unexpected(CoreError::invalid_argument(
                                   "fetch_news", "fetched document at '" + ostrel_feed_url +
                                                     ".sig' exceeds the size limit")));
  EXPECT_EQ((*s.news_store().load_sequence_mark("ostrel", "public"))->sequence, 9u);
}

TEST(NewsCommandsTest, ReplaysAndUnverifiedFeedsChangeNothing) {
  NewsService s;
  s.cache_manifest("ostrel", ostrel_feed_url);
  s.serve_feed(ostrel_feed_path, signed_feed("ostrel", 7, {feed_item("n1")}));
  ASSERT_TRUE(s.fetch());
  const auto before = s.news_snapshot();
  // Serves `feed`, fetches, checks the cache is unchanged, and returns the error's second field or
  // "accepted".
  const auto refused = [&](const Json& feed) {
    s.serve_feed(ostrel_feed_path, feed);
    auto result = s.fetch("ostrel");
    EXPECT_EQ(s.news_snapshot(), before);
    return result ? std::string("accepted") : result.error().fields()[1];
  };
  EXPECT_EQ(refused(signed_feed("ostrel", 6, {feed_item("n1")})),
            "news feed for 'ostrel' replays sequence 6 below the accepted 7");
  EXPECT_EQ(refused(signed_feed("ostrel", 7, {feed_item("other")})),
            "news feed for 'ostrel' reuses sequence 7 with different bytes");
  EXPECT_EQ(refused(signed_feed("ostrel", std::nullopt, {feed_item("n1")})),
            "news feed for 'ostrel' replays sequence 0 below the accepted 7");

  // Signed with another key of the same id.
  const auto text = signed_feed("ostrel", 8, {}).dump();
  s.server.route(ostrel_feed_path, Route::ok(text));
  s.server.route(ostrel_feed_path + ".sig",
                 Route::ok(testing::TestKey::make(s.key.key_id).sidecar(catalog::news_role, text)));
  EXPECT_EQ(s.fetch("ostrel"), std::unexpected(CoreError::invalid_argument(
                                   "fetch_news", "news feed signature rejected (bad-signature)")));
  // A redirect to another origin is refused before anything is read.
  s.server.route(ostrel_feed_path, Route::redirect("https://client.bava.example/live/news.json"));
  const auto redirected = s.fetch("ostrel");
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().kind(), CoreError::Kind::NetworkBlockedByPolicy);
  EXPECT_EQ(s.news_snapshot(), before);
}

TEST(NewsCommandsTest, WhichGamesAreFetched) {
  NewsService s;
  // No cached manifests: nothing to fetch, all counts zero, and a named game without one is not
  // found.
  EXPECT_EQ(s.fetch(), (api::FetchNewsResponse{0, 0, 0, 0}));
  EXPECT_EQ(s.fetch("bava"), std::unexpected(CoreError::not_found("news-feed", "bava")));
  EXPECT_EQ(s.fetch("Bad"), std::unexpected(CoreError::invalid_argument(
                                "fetch_news", "game 'Bad' is not a valid game id")));
  // The feed comes from the highest release sequence over the channels.
  s.cache_manifest("ostrel", "https://client.ostrel.example/news/old.json", 7, "live");
  // Beta's release sequence 9 beats live's 7, so only beta's feed URL is used and old.json is
  // never requested.
  s.cache_manifest("ostrel", ostrel_feed_url, 9, "beta");
  s.serve_feed(ostrel_feed_path, signed_feed("ostrel", 1, {feed_item("n1")}));
  const auto fetched = s.fetch();
  ASSERT_TRUE(fetched) << fetched.error().debug();
  EXPECT_EQ((*s.news_store().load_cache("ostrel"))->feed_url, ostrel_feed_url);
  EXPECT_EQ(s.server.requests("/news/old.json"), 0u);

  // Without a trust store nothing is fetched.
  std::filesystem::remove(s.tree / "trust-store.json");
  EXPECT_EQ(s.fetch(), std::unexpected(CoreError::invalid_argument(
                           "fetch_news", "news trust store unavailable (no-trust-anchor)")));
}

TEST(NewsCommandsTest, FixtureRoad) {
  NewsService production;
  api::DevNewsFixture fixture{(production.tree / "feed.json").string(),
                              (production.tree / "feed.sig").string(), std::nullopt, std::nullopt,
                              std::nullopt};
  // With a fixture, the missing game is reported before the production refusal.
  EXPECT_EQ(production.service->fetch_news({std::nullopt, fixture}),
            std::unexpected(CoreError::invalid_argument(
                "fetch_news", "game is required with fixture feed input")));
  EXPECT_EQ(production.service->fetch_news({"ostrel", fixture}),
            std::unexpected(CoreError::invalid_argument(
                "fetch_news", "fixture feed input is dev-only; refused in production mode")));

  // Dev mode: the feed and its sidecar are files, and the image comes from the overlay directory,
  // whose news/img.png mirrors image_path.
  NewsService s(/*dev=*/true);
  const auto text = signed_feed("ostrel", 3, {feed_item("n1", "ostrel", true)}).dump();
  testing::write_bytes(s.tree / "feed.json", text);
  testing::write_bytes(s.tree / "feed.sig", s.key.sidecar(catalog::news_role, text));
  std::filesystem::create_directories(s.tree / "overlay/news");
  testing::write_bytes(s.tree / "overlay/news/img.png", image_bytes);
  fixture = {(s.tree / "feed.json").string(), (s.tree / "feed.sig").string(), s.key.key_id,
             std::nullopt, (s.tree / "overlay").string()};
  EXPECT_EQ(
      s.service->fetch_news({"ostrel", fixture}),
      std::unexpected(CoreError::invalid_argument(
          "fetch_news", "key_id and public_key_hex must be supplied together or not at all")));
  fixture.public_key_hex = s.key.public_hex;
  const auto fetched = s.service->fetch_news({"ostrel", fixture});
  ASSERT_TRUE(fetched) << fetched.error().debug();
  EXPECT_EQ(fetched->images, 1u);
  // The image is taken from the overlay, so the server is never asked for it, and the cache
  // records the dev-fixture feed URL.
  EXPECT_EQ(s.server.requests(image_path), 0u);
  EXPECT_EQ((*s.news_store().load_cache("ostrel"))->feed_url, "dev-fixture://ostrel");
  // The development test anchor did not sign this feed.
  fixture.key_id.reset();
  fixture.public_key_hex.reset();
  EXPECT_EQ(s.service->fetch_news({"ostrel", fixture}),
            std::unexpected(CoreError::invalid_argument("fetch_news",
                                                        "fixture feed rejected (untrusted-key)")));
}

TEST(NewsCommandsTest, QueriesWithoutADataDirectory) {
  // A setup with no data directory: every news command fails with the same io error.
  DefaultCoreService service(CoreServiceSetup{});
  const auto missing = CoreError::io("news store not configured");
  EXPECT_EQ(service.get_news({}), std::unexpected(missing));
  EXPECT_EQ(service.get_important({}), std::unexpected(missing));
  EXPECT_EQ(service.fetch_news({}), std::unexpected(missing));
}

// Short time limits stand in for the fetcher's 30 s head wait and 60 s stall wait; they still
// leave a loaded sanitizer machine time for its TLS exchanges.
TEST(NewsCommandsTest, SlowServersFailOnlyWhatStalled) {
  // Three limits; the held headers and paused sidecar wait 5 s, beyond the limits that apply,
  // while the feed's 400 ms pauses stay under them.
  const net::FetchTimings timings{std::chrono::seconds(5), std::chrono::milliseconds(1'500),
                                  std::chrono::milliseconds(1'500)};
  NewsService s(false, timings);
  s.cache_manifest("bava", bava_feed_url);
  s.cache_manifest("ostrel", ostrel_feed_url);
  // bava is fetched before ostrel, so its cache is written before ostrel's headers stall.
  s.serve_feed(bava_feed_path, signed_feed("bava", 1, {feed_item("b1", "bava")}));
  const auto text = s.serve_feed(ostrel_feed_path, signed_feed("ostrel", 1, {}));

  auto held_head = Route::ok(text);
  held_head.head_delay = std::chrono::seconds(5);
  s.server.route(ostrel_feed_path, held_head);
  // The stall fails the whole fetch_news call even though bava succeeded.
  const auto stalled = s.fetch();
  EXPECT_EQ(stalled,
            std::unexpected(CoreError::io("http response headers stalled for " + ostrel_feed_url)));
  // The game before the stalled one keeps what it cached.
  EXPECT_TRUE(*s.news_store().load_cache("bava"));
  EXPECT_FALSE(*s.news_store().load_cache("ostrel"));

  auto paused_sidecar = Route::ok("");
  const auto sidecar = s.key.sidecar(catalog::news_role, text);
  // The first 10 sidecar bytes arrive, then a 5 s pause before the rest, so the stall falls on the
  // body rather than the headers.
  paused_sidecar.chunks = {sidecar.substr(0, 10), sidecar.substr(10)};
  paused_sidecar.pause = std::chrono::seconds(5);
  s.server.route(ostrel_feed_path, Route::ok(text));
  s.server.route(ostrel_feed_path + ".sig", paused_sidecar);
  EXPECT_EQ(s.fetch("ostrel"),
            std::unexpected(CoreError::io("http body stalled for " + ostrel_feed_url + ".sig")));

  // A body dripped with pauses under the stall limit arrives whole; a stalled image is skipped.
  const auto with_image =
      s.serve_feed(ostrel_feed_path, signed_feed("ostrel", 2, {feed_item("n1", "ostrel", true)}));
  auto dripped = Route::ok("");
  // Chunk size is size/4 + 1, so the body comes in at most four pieces; for a 400-byte body,
  // pieces of 101 start at 0, 101, 202 and 303.
  for (std::size_t at = 0; at < with_image.size(); at += with_image.size() / 4 + 1) {
    dripped.chunks.push_back(with_image.substr(at, with_image.size() / 4 + 1));
  }
  dripped.pause = std::chrono::milliseconds(400);
  s.server.route(ostrel_feed_path, dripped);
  auto held_image = Route::ok(image_bytes);
  held_image.head_delay = std::chrono::seconds(5);
  s.server.route(image_path, held_image);
  const auto fetched = s.fetch("ostrel");
  ASSERT_TRUE(fetched) << fetched.error().debug();
  // The held image is skipped, not fatal: no image counted, yet the item is cached.
  EXPECT_EQ(fetched->images, 0u);
  EXPECT_EQ((*s.news_store().load_cache("ostrel"))->items.size(), 1u);
}

}  // namespace
}  // namespace launcher::service
