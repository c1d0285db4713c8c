// The news cache on real files: documents, replay marks, references, images and the identity
// refusals.
#include "news/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalog/syntax.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_tree.hpp"

namespace launcher::news {
namespace {

using launcher::testing::read_bytes;
using launcher::testing::write_bytes;

// Each test gets its own temporary tree with the store rooted at "news".
struct NewsStoreFixture {
  launcher::testing::TempTree tree;
  NewsStore store{tree / "news"};

  // Writes raw text straight to the feed path, bypassing save_cache, so the loader can be given
  // documents the store would never write.
  void put_feed(std::string_view game, std::string_view text) {
    std::filesystem::create_directories(store.game_dir(game));
    write_bytes(store.feed_path(game), text);
  }
};

// Produces a schema-1 header for the given game, then appends rest and the closing brace; rest
// must start with a key because the header already ends in a comma.
std::string feed_text(std::string_view game, std::string_view rest) {
  return std::string(R"({"schema":1,"game":")") + std::string(game) +
         R"(","feed_url":"https://ostrel.example/news/f.json",)" + std::string(rest) + "}";
}

TEST(NewsStoreTest, SavesAndLoadsTheFeedCompactly) {
  NewsStoreFixture f;
  catalog::NewsPublishItem item;
  item.id = "n1";
  item.game = "ostrel";
  item.kind = "update";
  item.title = "T";
  item.summary = "S";
  item.published_at = 9;
  const CachedFeed feed{"ostrel", "https://ostrel.example/news/f.json", {item}, 42};
  ASSERT_TRUE(f.store.save_cache(feed));
  // Output is compact and in a fixed key order; retracted is written even when false, while unset
  // optional fields are left out.
  EXPECT_EQ(read_bytes(f.store.feed_path("ostrel")),
            R"({"schema":1,"game":"ostrel","feed_url":"https://ostrel.example/news/f.json",)"
            R"("last_updated":42,"items":[{"id":"n1","game":"ostrel","kind":"update","title":"T",)"
            R"("summary":"S","published_at":9,"retracted":false}]})");
  EXPECT_EQ(f.store.load_cache("ostrel").value(), std::optional(feed));
  // A game with no cached feed loads as an empty optional, not an error.
  EXPECT_EQ(f.store.load_cache("bava").value(), std::optional<CachedFeed>());
  // No stage file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.store.game_dir("ostrel")), {}), 1);
}

TEST(NewsStoreTest, FeedReadingRules) {
  NewsStoreFixture f;
  // Rewrites the feed and returns "ok" or the first field of the load error.
  const auto err = [&](std::string text) {
    f.put_feed("ostrel", text);
    auto loaded = f.store.load_cache("ostrel");
    return loaded ? std::string("ok") : std::string(loaded.error().fields()[0]);
  };
  // The header binds "bava" while the file sits under "ostrel".
  EXPECT_EQ(err(feed_text("bava", R"("last_updated":1,"items":[])")),
            "news cache for 'ostrel' binds a different game");
  EXPECT_EQ(err(R"({"schema":2,"game":"ostrel","feed_url":"","last_updated":1,"items":[]})"),
            "news cache for 'ostrel' has unknown schema 2");
  EXPECT_EQ(err(feed_text("ostrel", R"("last_updated":-1,"items":[])")),
            "news cache for 'ostrel' carries a negative timestamp");
  // A duplicated unknown key is tolerated, but the duplicated known key on the next line makes the
  // document corrupt.
  EXPECT_EQ(err(feed_text("ostrel", R"("last_updated":0,"items":[],"x":1,"x":2)")), "ok");
  EXPECT_TRUE(err(feed_text("ostrel", R"("last_updated":0,"last_updated":0,"items":[])"))
                  .starts_with("news cache for 'ostrel' is corrupt: "));
  // Trailing bytes after valid JSON also count as corrupt.
  EXPECT_TRUE(err("[]x").starts_with("news cache for 'ostrel' is corrupt: "));
  // For a document that is not an object, the message carries the name of the struct being read.
  EXPECT_NE(err("7").find("struct NewsCacheDoc"), std::string::npos);
  // An upper-case game id fails the identity check with a fixed io error that names no game.
  EXPECT_EQ(f.store.load_cache("Ostrel").error(),
            CoreError::io("news cache carries an invalid game identity"));

  // Items failing the checks are dropped; one copy per id.
  f.put_feed(
      "ostrel",
      feed_text(
          "ostrel",
          R"("last_updated":3,"items":[)"
          R"({"id":"a","game":"ostrel","kind":"k","title":"T","summary":"","published_at":1},)"
          R"({"id":"b","game":"ostrel","kind":"k","title":"T","summary":"","published_at":1,"x":0},)"
          R"({"id":"a","game":"ostrel","kind":"k","title":"U","summary":"","published_at":1}])"));
  // "b" is dropped for its extra key; the two copies of "a" share published_at 1, so the later
  // one, titled "U", is kept.
  auto loaded = f.store.load_cache("ostrel");
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_EQ((*loaded)->items.size(), 1u);
  EXPECT_EQ((*loaded)->items[0].title, "U");
}

TEST(NewsStoreTest, ListsCachedGamesInByteOrder) {
  NewsStoreFixture f;
  // An empty store lists no games.
  EXPECT_TRUE(f.store.cached_games().empty());
  f.put_feed("ostrel", "corrupt");
  f.put_feed("bava", "{}");
  for (const auto& name : std::vector<std::string>{"Upper", "-dash", std::string(65, 'a')})
    f.put_feed(name, "{}");
  std::filesystem::create_directories(f.store.game_dir("empty"));
  // Only directories holding a feed file under a well-formed game name are listed, unreadable
  // content included; "empty" has no feed, and the upper-case, dash-led and 65-character names are
  // refused.
  EXPECT_EQ(f.store.cached_games(), (std::vector<std::string>{"bava", "ostrel"}));
}

TEST(NewsStoreTest, ClampLowersAFutureTimestamp) {
  NewsStoreFixture f;
  CachedFeed feed{"ostrel", "u", {}, 2000};
  ASSERT_TRUE(f.store.save_cache(feed));
  // Both the in-memory feed and the saved file drop from 2000 to 1000.
  f.store.persist_timestamp_clamp(feed, 1000);
  EXPECT_EQ(feed.last_updated, 1000);
  EXPECT_EQ((*f.store.load_cache("ostrel"))->last_updated, 1000);
  const auto before = read_bytes(f.store.feed_path("ostrel"));
  f.store.persist_timestamp_clamp(feed, 1000);
  // Clamping to the value already stored leaves the file's bytes unchanged.
  EXPECT_EQ(read_bytes(f.store.feed_path("ostrel")), before);
}

TEST(NewsStoreTest, ReplayMarks) {
  NewsStoreFixture f;
  const auto digest = std::string(64, 'a');
  // The mark holds issued_at (unset), the feed digest, sequence 3 and authority epoch 1; each
  // flavor gets its own file.
  ASSERT_TRUE(f.store.save_sequence_mark("ostrel", "public", {std::nullopt, digest, 3, 1}));
  const auto path = *f.store.sequence_path("ostrel", "public");
  EXPECT_EQ(path.filename(), "sequence_public.json");
  // An unset issued_at is left out of the written document.
  EXPECT_EQ(read_bytes(path), R"({"schema":1,"game":"ostrel","flavor":"public","sequence":3,)"
                              R"("feed_digest":")" +
                                  digest + R"(","authority_epoch":1})");
  EXPECT_EQ(f.store.load_sequence_mark("ostrel", "public").value(),
            std::optional(NewsSequenceMark{std::nullopt, digest, 3, 1}));
  // A flavor never saved loads as an empty optional.
  EXPECT_EQ(f.store.load_sequence_mark("ostrel", "staff").value(),
            std::optional<NewsSequenceMark>());

  // Rewrites the mark file and reports either the first error field or the epoch, plus " issued"
  // when issued_at is set.
  const auto load = [&](std::string text) {
    write_bytes(path, text);
    auto mark = f.store.load_sequence_mark("ostrel", "public");
    if (!mark) return mark.error().fields()[0];
    return std::string("epoch ") + std::to_string((*mark)->authority_epoch) +
           ((*mark)->issued_at ? " issued" : "");
  };
  const std::string head = R"({"schema":1,"game":"ostrel","flavor":"public","sequence":3,)";
  // Without authority_epoch the mark loads with epoch 0, and a null issued_at counts as unset.
  EXPECT_EQ(load(head + R"("feed_digest":")" + digest + R"(","issued_at":null})"), "epoch 0");
  EXPECT_EQ(load(head + R"("feed_digest":")" + digest + R"(","issued_at":5})"), "epoch 0 issued");
  // An upper-case digest is refused as malformed.
  EXPECT_EQ(load(head + R"("feed_digest":")" + std::string(64, 'A') + R"("})"),
            "news replay mark for 'ostrel' carries a malformed feed digest");
  EXPECT_EQ(load("{"), "news replay mark for 'ostrel' is corrupt");
  EXPECT_EQ(load(R"({"schema":1,"game":"bava","flavor":"public","sequence":3,"feed_digest":")" +
                 digest + R"("})"),
            "news replay mark for 'ostrel' binds a different game or flavor");
  // An upper-case flavor fails the identity check, so no path is returned.
  EXPECT_EQ(f.store.sequence_path("ostrel", "Public").error(),
            CoreError::io("news replay mark carries an invalid game or flavor identity"));
}

TEST(NewsStoreTest, ReferencesKeepOnlyDigestKeys) {
  NewsStoreFixture f;
  const auto a = std::string(64, 'a');
  std::filesystem::create_directories(f.store.game_dir("ostrel"));
  // A wrong schema, text that is not JSON and an empty file all load as an empty state rather than
  // an error.
  for (const auto& text : std::vector<std::string>{R"({"schema":2,"refs":{}})", "not json", ""}) {
    write_bytes(f.store.refs_path("ostrel"), text);
    EXPECT_EQ(f.store.load_refs("ostrel"), ImageRefState{}) << text;
  }
  write_bytes(f.store.refs_path("ostrel"), R"({"schema":1,"refs":{")" + a + R"(":5,"abc":6,")" +
                                               std::string(64, 'B') + R"(":7}})");
  // Keys that are not 64 lower-case hex characters ("abc" and the upper-case one) are dropped on
  // load.
  EXPECT_EQ(f.store.load_refs("ostrel"), (ImageRefState{{{a, 5}}, {}}));
  const auto b = std::string(64, 'b');
  // With now = 100, the future reference time 150 is lowered to 100, 50 stays, "short" is dropped
  // and the download record is written as given.
  ASSERT_TRUE(f.store.save_refs("ostrel", {{{a, 150}, {b, 50}, {"short", 1}}, {{a, 20}}}, 100));
  EXPECT_EQ(read_bytes(f.store.refs_path("ostrel")), R"({"schema":1,"refs":{")" + a + R"(":100,")" +
                                                         b + R"(":50},"downloaded":{")" + a +
                                                         R"(":20}})");
}

TEST(NewsStoreTest, ImagesAreVerifiedBeforeUse) {
  NewsStoreFixture f;
  launcher::testing::LogCapture log;
  const std::string bytes = "png bytes";
  const auto digest = catalog::sha256_hex(bytes);
  // A missing image yields an empty optional plus a log line rather than an error.
  EXPECT_EQ(f.store.verified_image_path("ostrel", digest).value(),
            std::optional<std::filesystem::path>());
  EXPECT_NE(log.lines().back().find("cached news image is unavailable"), std::string::npos);

  EXPECT_EQ(f.store.put_image("ostrel", digest, bytes), true);
  const auto path = *f.store.image_path("ostrel", digest);
  EXPECT_EQ(f.store.verified_image_path("ostrel", digest).value(), std::optional(path));
  // A second store for a digest already on disk reports false and leaves the stored bytes in
  // place.
  EXPECT_EQ(f.store.put_image("ostrel", digest, "other"), false);
  EXPECT_EQ(read_bytes(path), bytes);

  // An altered file is removed, then replaced by the next store.
  write_bytes(path, "altered");
  // Verification hashes the file again: the altered bytes no longer match, so the file is removed
  // and no path is returned.
  EXPECT_EQ(f.store.verified_image_path("ostrel", digest).value(),
            std::optional<std::filesystem::path>());
  EXPECT_FALSE(std::filesystem::exists(path));
  write_bytes(path, "altered");
  // The altered file left at the path is overwritten, and put_image reports true.
  EXPECT_EQ(f.store.put_image("ostrel", digest, bytes), true);
  EXPECT_EQ(read_bytes(path), bytes);
}

TEST(NewsStoreTest, ImagesAreNeverReadThroughLinksSpecialFilesOrPastTheBound) {
  NewsStoreFixture f;
  launcher::testing::LogCapture log;
  std::filesystem::create_directories(f.store.game_dir("ostrel") / "images");
  const std::string bytes = "image";
  const auto digest = catalog::sha256_hex(bytes);
  const auto path = *f.store.image_path("ostrel", digest);
  write_bytes(f.tree / "elsewhere", bytes);

  // A symlink at the image path is not followed, though its target holds matching bytes.
  std::filesystem::create_symlink(f.tree / "elsewhere", path);
  EXPECT_EQ(f.store.verified_image_path("ostrel", digest).value(),
            std::optional<std::filesystem::path>());
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(f.store.verified_image_path("ostrel", digest).value(),
            std::optional<std::filesystem::path>());
  EXPECT_TRUE(std::filesystem::exists(path));  // not ours to judge: left alone
  for (const auto& line : log.lines()) {
    EXPECT_NE(line.find("cached news image is unavailable"), std::string::npos) << line;
  }
  std::filesystem::remove(path);

  // One byte past the bound is refused without reading further, and removed.
  {
    // Seeking to image_size_limit and writing one byte makes the file exactly one byte over the
    // bound.
    std::ofstream out(path, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(image_size_limit));
    out.put('x');
  }
  EXPECT_EQ(f.store.verified_image_path("ostrel", digest).value(),
            std::optional<std::filesystem::path>());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(NewsStoreTest, RefusesInvalidImageIdentities) {
  NewsStoreFixture f;
  const CoreError refused = CoreError::io("news cache carries an invalid image identity");
  const auto digest = std::string(64, 'a');
  // Refused identities: a 63-character digest, one with an upper-case character, a game holding a
  // slash, the game "..", and digests holding "../" or "/..".
  for (const auto& [game, dig] :
       std::vector<std::pair<std::string, std::string>>{{"ostrel", std::string(63, 'a')},
                                                        {"ostrel", std::string(63, 'a') + "A"},
                                                        {"os/trel", digest},
                                                        {"..", digest},
                                                        {"ostrel", "../" + std::string(61, 'a')},
                                                        {"ostrel", std::string(62, 'a') + "/.."}}) {
    EXPECT_EQ(f.store.image_path(game, dig).error(), refused) << game << " " << dig;
    EXPECT_EQ(f.store.verified_image_path(game, dig).error(), refused);
    EXPECT_EQ(f.store.put_image(game, dig, "x").error(), refused);
  }
  // None of the refusals creates the store's root directory.
  EXPECT_FALSE(std::filesystem::exists(f.tree / "news"));

  // A stored item naming such an image never reaches a query.
  f.put_feed("ostrel",
             feed_text("ostrel", R"("last_updated":1,"items":[{"id":"a","game":"ostrel",)"
                                 R"("kind":"k","title":"T","summary":"","published_at":1,)"
                                 R"("image_url":"https://client.ostrel.example/news/a.png",)"
                                 R"("image_sha256":"../../../../etc/passwd"}])"));
  // The loader drops the item whose image_sha256 is not a well-formed digest, so the feed loads
  // with no items.
  EXPECT_TRUE((*f.store.load_cache("ostrel"))->items.empty());
}

TEST(NewsStoreTest, FailedCommitLeavesTheTargetAndNoStage) {
  NewsStoreFixture f;
  const auto target = f.tree / "dir" / "doc.json";
  // commit_bytes writes through a stage file renamed onto the target; the label passed last
  // prefixes any error message.
  ASSERT_TRUE(commit_bytes(target, "one", "news cache"));
  // A directory in place of the target: the rename fails, the previous content stays.
  const auto blocked = f.tree / "dir" / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  const auto failed = commit_bytes(blocked, "two", "news cache");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().fields()[0].starts_with("news cache commit failed: "));
  EXPECT_EQ(read_bytes(target), "one");
  // The directory holds only doc.json and blocked, so the failed commit left no stage file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.tree / "dir"), {}), 2);
}

}  // namespace
}  // namespace launcher::news
