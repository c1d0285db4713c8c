/*
 * Tests ListGamesResponse and GameSummary: output follows declaration order, both records
 * round-trip including when empty, and reading accepts keyed objects with extra keys or positional
 * arrays. Errors report the column of the last character read.
 */
#include "api/games.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using testing::Golden;
using testing::text_outcome;

TEST(GameListTest, WrittenInDeclarationOrder) {
  // Channels keep their given order, and an empty channel list is written as [].
  const ListGamesResponse list{{{"ostrel", "ostrel", {"live", "beta"}}, {"bava", "bava", {}}}};
  EXPECT_EQ(codec::to_text(list),
            R"({"games":[{"id":"ostrel","name":"ostrel","channels":["live","beta"]},)"
            R"({"id":"bava","name":"bava","channels":[]}]})");
  EXPECT_EQ(testing::round_trip(list), "ok");
  EXPECT_EQ(testing::round_trip(ListGamesResponse{}), "ok");
}

// In `{"games":{}}` the map is refused at column 9, its opening brace. A two-element GameSummary
// array is refused at its closing bracket, column 24.
TEST(GameListTest, ReadingRules) {
  const Golden cases[] = {
      {R"({"games":[{"id":"ostrel","name":"O","channels":["live"],"x":{"y":[]}}]})", "ok"},
      {R"({"games":[["ostrel","O",["live"]]]})", "ok"},
      {R"({"games":[]})", "ok"},
      {R"({"games":[{"id":"ostrel"}]})", "missing field `name` at line 1 column 25"},
      {R"({"games":[["ostrel","O"]]})",
       "invalid length 2, expected struct GameSummary with 3 elements at line 1 column 24"},
      {R"({"games":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"games":[{"id":1,"name":"n","channels":[]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"({})", "missing field `games` at line 1 column 2"},
      {R"([])",
       "invalid length 0, expected struct ListGamesResponse with 1 element at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<ListGamesResponse>(c.input), c.expected) << c.input;
  }
  // The array form and a keyed form in a different key order give the same record.
  auto positional = codec::from_text<GameSummary>(R"(["ostrel","O",["live"]])");
  auto keyed = codec::from_text<GameSummary>(R"({"channels":["live"],"name":"O","id":"ostrel"})");
  ASSERT_TRUE(positional && keyed);
  EXPECT_EQ(*positional, *keyed);
}

}  // namespace
}  // namespace launcher::api
