// The authenticated ingest on real files: replay marks, images by digest, what each failure
// leaves, and two writers of one game at once.
#include "news/ingest.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>

#include "catalog/news_feed.hpp"
#include "catalog/syntax.hpp"
#include "news/fetch.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/memory_fetcher.hpp"
#include "support/temp_tree.hpp"
#include "trust/store.hpp"

namespace launcher::news {
namespace {

using Json = nlohmann::ordered_json;
using launcher::testing::read_bytes;

constexpr std::uint64_t ingest_now = 1'700'000'000;
const std::string image_base = "https://client.ostrel.example/news/";

// Blocks every fetch until released; tells when a fetch has begun. Its waits only bound a
// failure, with room for a loaded machine.
struct FetchGate {
  static constexpr auto failure_bound = std::chrono::seconds(120);

  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  void enter_and_wait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, failure_bound, [&] { return released; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, failure_bound, [&] { return entered; });
  }
  void release() {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

class SharedNewsFetcher final : public install::ArtifactFetch {
 public:
  SharedNewsFetcher(std::shared_ptr<launcher::testing::MemoryFetcher> inner,
                    std::shared_ptr<FetchGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::expected<void, CoreError> fetch(std::string_view url, const install::ChunkSink& sink,
                                       const install::FetchCancel* cancel) const override {
    if (gate_) gate_->enter_and_wait();
    return inner_->fetch(url, sink, cancel);
  }

 private:
  std::shared_ptr<launcher::testing::MemoryFetcher> inner_;
  std::shared_ptr<FetchGate> gate_;
};

struct IngestFixture {
  launcher::testing::TempTree tree;
  NewsStore store{tree / "news"};
  std::shared_ptr<launcher::testing::MemoryFetcher> images =
      std::make_shared<launcher::testing::MemoryFetcher>();
  std::shared_ptr<FetchGate> gate;
  int builds = 0;

  FetcherBuilder builder() {
    return [this](const std::vector<std::string>&)
               -> std::expected<std::unique_ptr<install::ArtifactFetch>, CoreError> {
      ++builds;
      return std::make_unique<SharedNewsFetcher>(images, gate);
    };
  }
  // Serves `bytes` as an image and gives its URL and digest.
  std::pair<std::string, std::string> serve_image(const std::string& name,
                                                  const std::string& bytes) {
    images->serve(image_base + name, bytes);
    return {image_base + name, catalog::sha256_hex(bytes)};
  }
  std::expected<FetchStats, CoreError> ingest(const catalog::AuthenticatedNews& feed,
                                              std::uint64_t now = ingest_now) {
    return ingest_authenticated(store, "ostrel", "https://ostrel.example/news/f.json", feed, now,
                                builder());
  }
  std::string snapshot() const {
    std::string out;
    if (!std::filesystem::exists(store.root())) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store.root())) {
      if (entry.is_directory()) continue;
      out += entry.path().string() + "=" + read_bytes(entry.path()) + ";";
    }
    return out;
  }
};

Json news_item(std::string id, std::uint64_t published = 1,
               std::optional<std::pair<std::string, std::string>> image = std::nullopt) {
  Json j = {{"id", std::move(id)}, {"game", "ostrel"}, {"kind", "update"},
            {"title", "T"},        {"summary", "S"},   {"published_at", published}};
  if (image) {
    j["image_url"] = image->first;
    j["image_sha256"] = image->second;
  }
  return j;
}

catalog::AuthenticatedNews news_feed(std::optional<std::uint64_t> sequence, std::vector<Json> items,
                                     std::uint64_t epoch = 0, char digest = 'a') {
  catalog::AuthenticatedNews feed;
  feed.game = "ostrel";
  feed.sequence = sequence;
  if (sequence) feed.issued_at = ingest_now;
  feed.feed_digest = std::string(64, digest);
  feed.items = std::move(items);
  feed.authority_epoch = epoch;
  return feed;
}

TEST(NewsIngestTest, ReplayRule) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> sequence;
    std::uint64_t epoch;
    char digest;
    std::string refusal;  // empty: accepted
  };
  // The stored mark: sequence 5, epoch 2, digest 'a'.
  const std::vector<Case> cases = {
      {"lower epoch", 9, 1, 'a',
       "news feed for 'ostrel' is signed under superseded news authority 1 (current 2)"},
      {"higher epoch, lower sequence", 1, 3, 'b', ""},
      {"higher epoch, no sequence", std::nullopt, 3, 'b', ""},
      {"no sequence", std::nullopt, 2, 'a',
       "news feed for 'ostrel' replays sequence 0 below the accepted 5"},
      {"lower sequence", 4, 2, 'a',
       "news feed for 'ostrel' replays sequence 4 below the accepted 5"},
      {"same feed again", 5, 2, 'a', ""},
      {"same sequence, other bytes", 5, 2, 'b',
       "news feed for 'ostrel' reuses sequence 5 with different bytes"},
      {"higher sequence", 6, 2, 'b', ""},
  };
  for (const auto& c : cases) {
    IngestFixture f;
    ASSERT_TRUE(
        f.store.save_sequence_mark("ostrel", "public", {std::nullopt, std::string(64, 'a'), 5, 2}));
    const auto before = f.snapshot();
    const auto result = f.ingest(news_feed(c.sequence, {news_item("n1")}, c.epoch, c.digest));
    if (c.refusal.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().debug();
      const auto mark = *f.store.load_sequence_mark("ostrel", "public");
      if (c.sequence) {
        EXPECT_EQ(mark,
                  (NewsSequenceMark{ingest_now, std::string(64, c.digest), *c.sequence, c.epoch}))
            << c.name;
      } else {
        EXPECT_EQ(mark->sequence, 5u) << c.name << ": a feed without a sequence writes no mark";
      }
    } else {
      EXPECT_EQ(result, std::unexpected(CoreError::invalid_argument("fetch_news", c.refusal)))
          << c.name;
      EXPECT_EQ(f.snapshot(), before) << c.name;
    }
  }
}

TEST(NewsIngestTest, RefusesAnotherGameOrAnInvalidOne) {
  IngestFixture f;
  auto feed = news_feed(1, {});
  feed.game = "bava";
  EXPECT_EQ(f.ingest(feed), std::unexpected(CoreError::invalid_argument(
                                "fetch_news", "verified feed binds a different game")));
  EXPECT_EQ(ingest_authenticated(f.store, "Bad", "u", feed, 1, f.builder()),
            std::unexpected(
                CoreError::invalid_argument("fetch_news", "game 'Bad' is not a valid game id")));
  EXPECT_EQ(f.snapshot(), "");
}

TEST(NewsIngestTest, ImagesAreFetchedByDigestAndRefreshedWhenDue) {
  IngestFixture f;
  launcher::testing::LogCapture log;
  const auto one = f.serve_image("one.png", "first image");
  const auto shared = one;
  const auto big = f.serve_image("big.png", std::string(image_size_limit + 1, 'b'));
  const auto exact = f.serve_image("exact.png", std::string(image_size_limit, 'e'));
  auto wrong = f.serve_image("wrong.png", "served bytes");
  wrong.second = catalog::sha256_hex("other bytes");
  const std::vector<Json> items = {news_item("a", 1, one), news_item("b", 2, shared),
                                   news_item("c", 3, big), news_item("d", 4, exact),
                                   news_item("e", 5, wrong)};
  const auto first = f.ingest(news_feed(1, items));
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->new_items, 5u);
  EXPECT_EQ(first->images, 2u);
  EXPECT_EQ(f.images->fetched().size(), 4u);  // the shared digest once
  EXPECT_TRUE(*f.store.verified_image_path("ostrel", exact.second));
  EXPECT_FALSE(*f.store.verified_image_path("ostrel", big.second));
  std::string logged;
  for (const auto& line : log.lines()) logged += line + "\n";
  EXPECT_NE(logged.find("could not fetch optional news image game=ostrel digest=" + big.second),
            std::string::npos);
  EXPECT_NE(logged.find("news image digest mismatch game=ostrel digest=" + wrong.second),
            std::string::npos);
  // The items stay, with or without their image.
  EXPECT_EQ((*f.store.load_cache("ostrel"))->items.size(), 5u);

  // The same feed again: nothing new, and only the images still missing are tried.
  const auto again = f.ingest(news_feed(1, items));
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->new_items, 0u);
  EXPECT_EQ(again->images, 0u);
  EXPECT_EQ(f.images->fetched().size(), 6u);

  // A download record a second short of seven days is fresh; at seven days it is due.
  const auto single = std::vector<Json>{news_item("a", 1, one)};
  ASSERT_TRUE(f.ingest(news_feed(2, single, 0, 'b'), ingest_now + image_refresh_age - 1));
  EXPECT_EQ(f.images->fetched().size(), 6u);
  ASSERT_TRUE(f.ingest(news_feed(3, single, 0, 'c'), ingest_now + image_refresh_age));
  EXPECT_EQ(f.images->fetched().size(), 7u);
  // A changed item gets its image again, even when fresh; it is not counted as written.
  auto retitled = news_item("a", 1, one);
  retitled["title"] = "New title";
  const auto changed = f.ingest(news_feed(4, {retitled}, 0, 'd'), ingest_now + image_refresh_age);
  ASSERT_TRUE(changed);
  EXPECT_EQ(f.images->fetched().size(), 8u);
  EXPECT_EQ(changed->images, 0u);
  EXPECT_EQ(changed->new_items, 0u);
}

TEST(NewsIngestTest, BuilderFailureAndCorruptCacheOnlyWarn) {
  IngestFixture f;
  launcher::testing::LogCapture log;
  std::filesystem::create_directories(f.store.game_dir("ostrel"));
  launcher::testing::write_bytes(f.store.feed_path("ostrel"), "corrupt");
  const auto image = f.serve_image("one.png", "bytes");
  const auto result = ingest_authenticated(
      f.store, "ostrel", "u", news_feed(3, {news_item("a", 1, image), news_item("b")}), ingest_now,
      [](const std::vector<std::string>&)
          -> std::expected<std::unique_ptr<install::ArtifactFetch>, CoreError> {
        return std::unexpected(CoreError::io("no client"));
      });
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->new_items, 2u);
  EXPECT_EQ(result->images, 0u);
  EXPECT_GT(result->last_updated, 0);
  EXPECT_EQ((*f.store.load_sequence_mark("ostrel", "public"))->sequence, 3u);
  EXPECT_EQ((*f.store.load_cache("ostrel"))->items.size(), 2u);
  std::string logged;
  for (const auto& line : log.lines()) logged += line + "\n";
  EXPECT_NE(logged.find("could not load previous news cache for game; overwriting corrupt cache"),
            std::string::npos);
  EXPECT_NE(logged.find("could not initialize news image fetch game=ostrel"), std::string::npos);

  // A feed without images never builds a fetcher; one whose items all fail still advances.
  auto bad = news_item("x");
  bad["kind"] = "Bad";
  const auto empty = f.ingest(news_feed(4, {bad, bad}, 0, 'b'));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->skipped, 2u);
  EXPECT_EQ(f.builds, 0);
  EXPECT_TRUE((*f.store.load_cache("ostrel"))->items.empty());
  EXPECT_EQ((*f.store.load_sequence_mark("ostrel", "public"))->sequence, 4u);
}

TEST(NewsIngestTest, TwoIngestsOfOneGameRunOneAfterTheOther) {
  IngestFixture f;
  f.gate = std::make_shared<FetchGate>();
  const auto image = f.serve_image("one.png", "bytes");
  auto newer = std::async(std::launch::async, [&] {
    return ingest_authenticated(f.store, "ostrel", "u7",
                                news_feed(7, {news_item("seven", 7, image)}, 0, '7'), ingest_now,
                                f.builder());
  });
  f.gate->wait_entered();
  // A clamp while the ingest runs lowers only its own copy.
  CachedFeed copy{"ostrel", "old", {}, 5'000'000'000};
  ASSERT_TRUE(f.store.save_cache(copy));
  f.store.persist_timestamp_clamp(copy, ingest_now);
  EXPECT_EQ(copy.last_updated, static_cast<std::int64_t>(ingest_now));
  EXPECT_EQ((*f.store.load_cache("ostrel"))->last_updated, 5'000'000'000);

  auto older = std::async(std::launch::async, [&] {
    return ingest_authenticated(
        f.store, "ostrel", "u6", news_feed(6, {news_item("six", 6)}, 0, '6'), ingest_now,
        [](const std::vector<std::string>&) {
          return std::expected<std::unique_ptr<install::ArtifactFetch>, CoreError>(nullptr);
        });
  });
  // The older feed waits for the game's lock rather than racing past the running ingest.
  EXPECT_EQ(older.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  f.gate->release();
  ASSERT_TRUE(newer.get());
  EXPECT_EQ(older.get(), std::unexpected(CoreError::invalid_argument(
                             "fetch_news",
                             "news feed for 'ostrel' replays sequence 6 below the "
                             "accepted 7")));
  EXPECT_EQ((*f.store.load_sequence_mark("ostrel", "public"))->sequence, 7u);
  const auto cached = *f.store.load_cache("ostrel");
  EXPECT_EQ(cached->feed_url, "u7");
}

TEST(NewsIngestTest, ClampNeverSavesOverANewerFeed) {
  IngestFixture f;
  CachedFeed copy{"ostrel", "old", {}, 2000};
  ASSERT_TRUE(f.store.save_cache(copy));
  // An ingest saves a fresh feed after the query loaded its copy.
  ASSERT_TRUE(f.store.save_cache(CachedFeed{"ostrel", "fresh", {}, 500}));
  f.store.persist_timestamp_clamp(copy, 1000);
  EXPECT_EQ(copy.last_updated, 1000);
  const auto stored = *f.store.load_cache("ostrel");
  EXPECT_EQ(stored->feed_url, "fresh");
  EXPECT_EQ(stored->last_updated, 500);
}

TEST(NewsFetchGameTest, NothingIsRequestedForABadGameOrAnEmptyUrl) {
  IngestFixture f;
  const auto trust = trust::TrustStoreCore::genesis(trust::TrustAnchor{});
  const auto expected = trust::ExpectedNews::for_game("ostrel");
  EXPECT_EQ(fetch_game(f.store, "ostrel", "", trust, expected, f.builder(), ingest_now),
            std::unexpected(
                CoreError::invalid_argument("fetch_news", "manifest declares no news feed URL")));
  EXPECT_EQ(
      fetch_game(f.store, "", "https://x", trust, expected, f.builder(), ingest_now),
      std::unexpected(CoreError::invalid_argument("fetch_news", "game '' is not a valid game id")));
  EXPECT_EQ(f.builds, 0);

  // The sidecar's address is the feed's text with ".sig" after it, query and fragment included.
  const std::string url = "https://client.ostrel.example/news/f.json?v=1#top";
  f.images->serve(url, "feed");
  f.images->serve(url + ".sig", "sig");
  std::vector<std::string> asked;
  const auto recorded = fetch_game(
      f.store, "ostrel", url, trust, expected,
      [&](const std::vector<std::string>& urls)
          -> std::expected<std::unique_ptr<install::ArtifactFetch>, CoreError> {
        asked = urls;
        return std::make_unique<SharedNewsFetcher>(f.images, nullptr);
      },
      ingest_now);
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(recorded.error().fields()[1].starts_with("news feed signature rejected ("));
  EXPECT_EQ(asked, (std::vector<std::string>{url, url + ".sig"}));
  EXPECT_EQ(f.images->fetched(), asked);
  EXPECT_EQ(f.snapshot(), "");
}

}  // namespace
}  // namespace launcher::news
