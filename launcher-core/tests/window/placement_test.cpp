#include "window/placement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_tree.hpp"
#include "window/placement_store.hpp"

namespace launcher::window {
namespace {

TEST(PlacementFile, ReadsEveryAcceptedFormAndRefusesTheRest) {
  const Placement p{10, -20, 1280, 800, false};
  const Placement max{10, -20, 1280, 800, true};
  struct Case {
    const char* text;
    std::optional<Placement> expected;
  };
  const std::vector<Case> cases = {
      {R"({"x":10,"y":-20,"width":1280,"height":800,"maximized":false})", p},
      {R"({"height":800,"maximized":true,"width":1280,"y":-20,"x":10})", max},
      {R"({"x":10,"y":-20,"width":1280,"height":800})", p},  // flag absent: not maximized
      {R"({"x":10,"y":-20,"width":1280,"height":800,"extra":{"a":[1]}})", p},
      {" \n{\"x\":10,\"y\":-20,\"width\":1280,\"height\":800}\n\t", p},
      {R"([10,-20,1280,800,true])", max},
      {R"([10,-20,1280,800])", p},
      {R"({"x":10,"y":-20,"width":1280,"height":800} x)", std::nullopt},  // text after the object
      {R"({"x":10,"x":11,"y":-20,"width":1280,"height":800})", std::nullopt},  // duplicate key
      {R"({"x":10,"y":-20,"width":-1,"height":800})", std::nullopt},           // negative width
      {R"({"x":10.5,"y":-20,"width":1280,"height":800})", std::nullopt},       // fractional
      {R"({"x":2147483648,"y":0,"width":1,"height":1})", std::nullopt},        // over 32 bits
      {R"({"x":0,"y":0,"width":4294967296,"height":1})", std::nullopt},
      {R"({"x":10,"y":-20,"width":1280})", std::nullopt},  // missing height
      {R"({"x":10,"y":-20,"width":1280,"height":800,"maximized":1})", std::nullopt},
      {"{\"x\":10,\"y\":-20,\"width\":1280,\"height\":800,\"n\":\"\xff\"}", std::nullopt},
      {R"([10,-20,1280])", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_placement(c.text), c.expected) << c.text;
  }
}

TEST(PlacementFile, WritesTheCompactObjectInKeyOrder) {
  EXPECT_EQ(placement_text({-5, 7, 1024, 720, true}),
            R"({"x":-5,"y":7,"width":1024,"height":720,"maximized":true})");
}

TEST(PlacementScreen, NeedsAHundredPixelsAroundTheTopCentreAndTwentyOfTheTopStrip) {
  const std::vector<WorkArea> screen = {{0, 0, 1600, 1000}};
  // The centre of the top edge lies at x + width / 2 = x + 500.
  struct Case {
    Placement placement;
    bool on_screen;
  };
  const std::vector<Case> cases = {
      {{100, 100, 1000, 700, false}, true},
      {{-500, 100, 1000, 700, false}, true},   // 100 of the band reach the screen's left edge
      {{-501, 100, 1000, 700, false}, false},  // 99
      {{1100, 100, 1000, 700, false}, true},   // 100 reach the right edge
      {{1101, 100, 1000, 700, false}, false},
      {{100, 980, 1000, 700, false}, true},   // 20 of the top strip
      {{100, 981, 1000, 700, false}, false},  // 19
      {{100, -20, 1000, 700, false}, true},
      {{100, -21, 1000, 700, false}, false},
      {{100, 100, 0, 700, false}, false},  // empty size
      {{100, 100, 1000, 0, false}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen_for(c.placement, screen).has_value(), c.on_screen)
        << c.placement.x << "," << c.placement.y;
  }
  EXPECT_FALSE(screen_for({100, 100, 1000, 700, false}, {}));
  const std::vector<WorkArea> two = {{0, 0, 1600, 1000}, {1600, 0, 1920, 1080}};
  EXPECT_EQ(screen_for({2000, 50, 800, 600, false}, two), 1u);
}

TEST(PlacementFile, AFileThatCannotBeReadGivesNone) {
  testing::TempTree tree;
  EXPECT_EQ(load_placement(tree / "window-state.json"), std::nullopt);
  // A directory in the file's place opens and then fails its first read.
  std::filesystem::create_directory(tree / "window-state.json");
  EXPECT_EQ(load_placement(tree / "window-state.json"), std::nullopt);
}

TEST(PlacementStore, RecordsOnlyAVisibleUnminimisedWindowAndWritesOnlyChanges) {
  testing::TempTree tree;
  const auto path = tree / "window-state.json";
  PlacementStore store;
  const WindowLook moved{false, true, false, Placement{30, 40, 1100, 750, false}};
  store.record(moved);  // before init: nothing
  store.flush();
  EXPECT_FALSE(tree.exists("window-state.json"));

  store.init(path, std::nullopt);
  store.record({false, true, true, Placement{0, 0, 1600, 1000, false}});
  EXPECT_EQ(store.placement(), std::nullopt);  // maximized with no normal geometry known yet
  store.record({true, true, false, Placement{1, 1, 1100, 750, false}});          // minimised
  store.record({false, false, false, Placement{1, 1, 1100, 750, false}});        // hidden
  store.record({std::nullopt, true, false, Placement{1, 1, 1100, 750, false}});  // unanswered
  EXPECT_EQ(store.placement(), std::nullopt);

  store.record(moved);
  store.flush();
  EXPECT_EQ(tree.read("window-state.json"),
            R"({"x":30,"y":40,"width":1100,"height":750,"maximized":false})");
  EXPECT_FALSE(tree.exists("window-state.json.partial"));

  std::filesystem::remove(path);
  store.record(moved);  // unchanged: nothing to write
  store.flush();
  EXPECT_FALSE(tree.exists("window-state.json"));

  // Maximizing keeps the geometry to return to.
  store.record({false, true, true, Placement{0, 0, 1600, 1000, false}});
  store.flush();
  EXPECT_EQ(load_placement(path), (Placement{30, 40, 1100, 750, true}));
}

TEST(PlacementStore, AFailedWriteIsAWarningAndNoPlantedLinkIsFollowed) {
  testing::TempTree tree;
  tree.file("target", "untouched");
  tree.link("window-state.json.partial", (tree / "target").string());
  PlacementStore store;
  store.init(tree / "window-state.json", std::nullopt);
  testing::LogCapture log;
  store.record({false, true, false, Placement{1, 2, 1100, 750, false}});
  store.flush();
  EXPECT_EQ(tree.read("target"), "untouched");
  EXPECT_FALSE(tree.exists("window-state.json"));
  const auto lines = log.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with("warning: could not save the window's position: ");
  }));
}

}  // namespace
}  // namespace launcher::window
