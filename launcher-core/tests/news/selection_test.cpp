// The news list and the important notices, answered from a cache on real files.
#include "news/selection.hpp"

#include <gtest/gtest.h>

#include "catalog/syntax.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_tree.hpp"

namespace launcher::news {
namespace {

// Queries below run at this time; an expires_at equal to it already counts as expired.
constexpr std::uint64_t select_now = 1000;

catalog::NewsPublishItem select_item(std::string id, std::uint64_t published,
                                     std::string game = "ostrel") {
  catalog::NewsPublishItem item;
  item.id = std::move(id);
  item.game = std::move(game);
  item.kind = "update";
  item.title = "T";
  item.summary = "S";
  item.published_at = published;
  return item;
}

struct SelectFixture {
  launcher::testing::TempTree tree;
  NewsStore store{tree / "news"};

  // Saves through the store itself with a placeholder feed url, so queries read files in the
  // store's own format.
  void cache(std::string game, std::vector<catalog::NewsPublishItem> items,
             std::int64_t last_updated = 100) {
    ASSERT_TRUE(store.save_cache(CachedFeed{game, "u", std::move(items), last_updated}));
  }
  // Renders each item as "game:id" so order and filtering compare as one vector.
  std::vector<std::string> ids(const std::vector<api::NewsItem>& items) const {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.game + ":" + item.id);
    return out;
  }
};

TEST(NewsSelectionTest, EmptyCacheAndUnknownGame) {
  SelectFixture f;
  // With nothing cached the list is empty and last_updated reads 0.
  const auto all = select_news_with_status(f.store, std::nullopt, std::nullopt, select_now);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->items.empty());
  EXPECT_EQ(all->last_updated, 0);
  EXPECT_TRUE(select_important(f.store, std::nullopt, select_now)->empty());
  // A well-formed game with no cache yields an empty answer rather than an error; only a malformed
  // selector errors, as "Bad" does next under the get_important operation name.
  EXPECT_TRUE(select_news_with_status(f.store, "bava", std::nullopt, select_now)->items.empty());
  EXPECT_EQ(select_important(f.store, std::string("Bad"), select_now).error(),
            CoreError::invalid_argument("get_important", "game 'Bad' is not a valid game id"));
}

TEST(NewsSelectionTest, OrdersLimitsAndFiltersCurrentItems) {
  SelectFixture f;
  auto retracted = select_item("r", 50);
  retracted.retracted = true;
  retracted.expires_at = 5000;
  auto expired = select_item("x", 60);
  expired.expires_at = select_now;
  auto live = select_item("l", 1);
  live.expires_at = select_now + 1;
  f.cache(
      "ostrel",
      {select_item("b", 10), select_item("ab", 10), select_item("a", 10), retracted, expired, live},
      300);
  f.cache("bava", {select_item("a", 10, "bava"), select_item("z", 20, "bava")}, 200);
  const auto all = select_news_with_status(f.store, std::nullopt, std::nullopt, select_now);
  ASSERT_TRUE(all);
  // Newest published first across games; the ties at published 10 come out as bava:a, then
  // ostrel's a, ab and b in byte order.
  EXPECT_EQ(f.ids(all->items), (std::vector<std::string>{"bava:z", "bava:a", "ostrel:a",
                                                         "ostrel:ab", "ostrel:b", "ostrel:l"}));
  // The combined answer reports bava's 200, not ostrel's 300.
  EXPECT_EQ(all->last_updated, 200);
  // A limit of 0 returns no items but still reports last_updated.
  const auto none = select_news_with_status(f.store, std::nullopt, 0, select_now);
  EXPECT_TRUE(none->items.empty());
  EXPECT_EQ(none->last_updated, 200);
  EXPECT_EQ(f.ids(select_news_with_status(f.store, "ostrel", 2, select_now)->items),
            (std::vector<std::string>{"ostrel:a", "ostrel:ab"}));
}

// The cached time of 5000 lies past the clock of 1000, so the answer reports 1000 and the lowered
// value is written back to the cache file.
TEST(NewsSelectionTest, ClampsAFutureUpdateTime) {
  SelectFixture f;
  f.cache("ostrel", {select_item("a", 1)}, 5000);
  const auto got = select_news_with_status(f.store, "ostrel", std::nullopt, select_now);
  EXPECT_EQ(got->last_updated, static_cast<std::int64_t>(select_now));
  EXPECT_EQ((*f.store.load_cache("ostrel"))->last_updated, static_cast<std::int64_t>(select_now));
}

TEST(NewsSelectionTest, PicksTheNewestCurrentImportantNotice) {
  SelectFixture f;
  const auto important = [](std::string id, std::uint64_t published, std::uint64_t expires,
                            std::string game = "ostrel") {
    auto item = select_item(std::move(id), published, std::move(game));
    item.kind = "important";
    item.expires_at = expires;
    return item;
  };
  // "new" expires exactly at select_now, so "old" is ostrel's newest current notice; "plain" is
  // not important and is ignored despite being published last.
  f.cache("ostrel",
          {important("old", 5, 5000), important("new", 9, select_now), select_item("plain", 99)});
  f.cache("bava", {important("a", 7, 5000, "bava"), important("b", 7, 5000, "bava")});
  // One notice per game: bava's two notices tie at published 7 and "b" is picked.
  EXPECT_EQ(f.ids(*select_important(f.store, std::nullopt, select_now)),
            (std::vector<std::string>{"bava:b", "ostrel:old"}));
}

TEST(NewsSelectionTest, AttachesOnlyVerifiedImagesAndSkipsCorruptGamesWhenListing) {
  SelectFixture f;
  const std::string bytes = "img";
  const auto digest = catalog::sha256_hex(bytes);
  auto with_image = [&](std::string id) {
    auto item = select_item(std::move(id), 5);
    item.image_url = "https://client.ostrel.example/news/i.png";
    item.image_sha256 = digest;
    item.link = "https://ostrel.example/x";
    return item;
  };
  // Both items name the same digest, so one stored file serves both.
  f.cache("ostrel", {with_image("a"), with_image("b")});
  ASSERT_TRUE(f.store.put_image("ostrel", digest, bytes));
  f.cache("bava", {});
  launcher::testing::write_bytes(f.store.feed_path("bava"), "corrupt");

  // Listing every game skips bava's unreadable cache and still succeeds, while asking for bava
  // alone fails below.
  auto got = select_news_with_status(f.store, std::nullopt, std::nullopt, select_now);
  ASSERT_TRUE(got) << got.error().debug();
  ASSERT_EQ(got->items.size(), 2u);
  const auto path = f.store.image_path("ostrel", digest)->string();
  // image_digest and image_cache_path are filled only when the stored file matches the digest.
  EXPECT_EQ(got->items[0], (api::NewsItem{"a", "ostrel", "update", "T", "S", std::nullopt, digest,
                                          path, 5, "https://ostrel.example/x"}));
  EXPECT_EQ(got->items[1].image_cache_path, path);
  EXPECT_TRUE(select_news_with_status(f.store, "bava", std::nullopt, select_now)
                  .error()
                  .fields()[0]
                  .starts_with("news cache for 'bava' is corrupt"));

  // An altered image is dropped from the answer and from the cache.
  launcher::testing::write_bytes(path, "altered");
  got = select_news_with_status(f.store, "ostrel", std::nullopt, select_now);
  EXPECT_EQ(got->items[0].image_digest, std::nullopt);
  EXPECT_EQ(got->items[0].image_cache_path, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A later query, after the image was dropped, still returns the item with its link intact.
  EXPECT_EQ(select_news_with_status(f.store, "ostrel", std::nullopt, select_now)->items[0].link,
            "https://ostrel.example/x");
}

}  // namespace
}  // namespace launcher::news
