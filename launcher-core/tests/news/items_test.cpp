// The item checks, one copy per id, and the merge of a verified feed.
#include "news/items.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/news_feed.hpp"
#include "support/signed_documents.hpp"

namespace launcher::news {
namespace {

using Json = nlohmann::ordered_json;

// Each case below edits one field of this base item, which on its own passes every check for game
// "ostrel"; ordered_json keeps the keys in the order written.
Json item_json(std::string id = "n1") {
  return {{"id", std::move(id)}, {"game", "ostrel"}, {"kind", "update"},
          {"title", "T"},        {"summary", "S"},   {"published_at", 10}};
}

// Appends piece n times; with the two-byte piece used below and n = 512 the result is 1024 bytes
// but only 512 characters.
std::string repeat_text(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(NewsItemsTest, ChecksEachRule) {
  const std::string image = "https://client.ostrel.example/news/a.png";
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    bool accepted;
  };
  // Limits the cases pin down: the title runs from 1 to 512 characters, counted so that 512
  // two-byte characters (1024 bytes) still pass; the summary runs from 0 to 4096; "important" and
  // retracted items need expires_at; image_url and image_sha256 come only as a pair, with a
  // lower-case digest and a url on the allow-list; a link needs only https.
  const std::vector<Case> cases = {
      {"plain", [](Json&) {}, true},
      {"title of 512 multi-byte characters",
       [](Json& j) { j["title"] = repeat_text("\xc3\xa9", 512); }, true},
      {"title of 513 characters", [](Json& j) { j["title"] = std::string(513, 't'); }, false},
      {"empty title", [](Json& j) { j["title"] = ""; }, false},
      {"summary of 4096", [](Json& j) { j["summary"] = std::string(4096, 's'); }, true},
      {"summary of 4097", [](Json& j) { j["summary"] = std::string(4097, 's'); }, false},
      {"empty summary", [](Json& j) { j["summary"] = ""; }, true},
      {"important without expiry", [](Json& j) { j["kind"] = "important"; }, false},
      {"important with expiry",
       [](Json& j) {
         j["kind"] = "important";
         j["expires_at"] = 20;
       },
       true},
      {"retracted without expiry", [](Json& j) { j["retracted"] = true; }, false},
      {"image url alone", [&](Json& j) { j["image_url"] = image; }, false},
      {"image digest alone", [](Json& j) { j["image_sha256"] = launcher::testing::digest_of('a'); },
       false},
      {"image pair",
       [&](Json& j) {
         j["image_url"] = image;
         j["image_sha256"] = launcher::testing::digest_of('a');
       },
       true},
      {"upper-case digest",
       [&](Json& j) {
         j["image_url"] = image;
         j["image_sha256"] = std::string(64, 'A');
       },
       false},
      {"image off the allow-list",
       [](Json& j) {
         j["image_url"] = "https://elsewhere.example/news/a.png";
         j["image_sha256"] = launcher::testing::digest_of('a');
       },
       false},
      {"plain http link", [](Json& j) { j["link"] = "http://ostrel.example/x"; }, false},
      {"any https link", [](Json& j) { j["link"] = "https://elsewhere.example/x"; }, true},
      {"other game", [](Json& j) { j["game"] = "bava"; }, false},
      {"unsafe id", [](Json& j) { j["id"] = "N1"; }, false},
      {"unsafe kind", [](Json& j) { j["kind"] = "-x"; }, false},
      {"unknown key", [](Json& j) { j["extra"] = 1; }, false},
      {"missing published_at", [](Json& j) { j.erase("published_at"); }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so one case's edit never leaks into the next.
    Json j = item_json();
    c.change(j);
    // The expected game is "ostrel", which is why the "bava" case fails; a value is returned only
    // when the item is accepted.
    EXPECT_EQ(check_news_item("ostrel", j, 3).has_value(), c.accepted) << c.name;
  }
}

// newest_by_id keeps one item per id, deciding between copies by published_at, then by the
// retracted flag, then by position.
TEST(NewsItemsTest, KeepsOneCopyPerId) {
  const auto item = [](std::string id, std::uint64_t published, bool retracted,
                       std::string title = "T") {
    NewsPublishItem out;
    out.id = std::move(id);
    out.game = "ostrel";
    out.kind = "update";
    out.title = std::move(title);
    out.summary = "S";
    out.published_at = published;
    out.retracted = retracted;
    return out;
  };
  // The larger published_at survives at its own position.
  auto kept = newest_by_id({item("a", 5, false), item("b", 1, false), item("a", 4, false)});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].published_at, 5u);
  EXPECT_EQ(kept[1].id, "b");
  // Here the surviving "a" (published 5) sat after "b", so "b" now comes first: the result keeps
  // the winner's slot, not the first copy's.
  kept = newest_by_id({item("a", 4, false), item("b", 1, false), item("a", 5, false)});
  EXPECT_EQ(kept[0].id, "b");
  // A retracted copy wins a tie in either order; equal copies leave the later one.
  EXPECT_TRUE(newest_by_id({item("a", 5, true), item("a", 5, false)})[0].retracted);
  EXPECT_TRUE(newest_by_id({item("a", 5, false), item("a", 5, true)})[0].retracted);
  // With published_at and retracted equal, only the titles differ, and the copy given last, titled
  // "y", is kept.
  EXPECT_EQ(newest_by_id({item("a", 5, false, "x"), item("a", 5, false, "y")})[0].title, "y");
}

// Traced at now = 100: "bad" names another game and Json(7) is not an object, so those two fail
// the checks and make skipped 2; the second "a" merges into the first, "r" is retracted and "e"
// expires at exactly 100, so all three go without being counted; "a" and "f" (expiring at 101)
// remain in feed order.
TEST(NewsItemsTest, MergeCountsOnlyFailedChecks) {
  catalog::AuthenticatedNews feed;
  feed.game = "ostrel";
  auto retracted = item_json("r");
  retracted["retracted"] = true;
  retracted["expires_at"] = 500;
  auto expiring_now = item_json("e");
  expiring_now["expires_at"] = 100;
  auto expiring_later = item_json("f");
  expiring_later["expires_at"] = 101;
  auto bad = item_json("bad");
  bad["game"] = "bava";
  feed.items = {item_json("a"), bad,    item_json("a"), retracted, expiring_now,
                expiring_later, Json(7)};
  const auto merged = merge_authenticated(feed, 100);
  EXPECT_EQ(merged.skipped, 2u);
  ASSERT_EQ(merged.items.size(), 2u);
  EXPECT_EQ(merged.items[0].id, "a");
  EXPECT_EQ(merged.items[1].id, "f");
  EXPECT_EQ(merge_authenticated(catalog::AuthenticatedNews{}, 1).skipped, 0u);
}

TEST(NewsItemsTest, GameSelector) {
  for (const auto& bad : std::vector<std::string>{"Ostrel", "", std::string(65, 'a')}) {
    EXPECT_EQ(check_game_selector("get_news", bad),
              std::unexpected(CoreError::invalid_argument(
                  "get_news", "game '" + bad + "' is not a valid game id")));
  }
  EXPECT_TRUE(check_game_selector("fetch_news", "ostrel"));
  // "bava" passes here although item checks for "ostrel" reject it: the selector judges only the
  // form of the id.
  EXPECT_TRUE(check_game_selector("fetch_news", "bava"));
}

}  // namespace
}  // namespace launcher::news
