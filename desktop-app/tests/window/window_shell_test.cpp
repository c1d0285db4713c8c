// The window's life under the tests' X server and session bus: its saved placement, the tray
// through a StatusNotifier host of the tests' own, and one window per data root.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/display_session.hpp"
#include "support/harness_window.hpp"
#include "support/status_notifier.hpp"

namespace launcher::app::testing {
namespace {

using namespace std::chrono_literals;

const std::string open_label = "Open Ostrel Games Launcher";
const std::string quit_label = "Quit Ostrel Games Launcher";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path fresh_root(const std::string& name) {
  const auto root = display_session().dir() / name;
  std::filesystem::remove_all(root);
  return root;
}

HarnessWindow open_window(const std::filesystem::path& root, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--root", root.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto window = HarnessWindow::start(args, (root.string() + "-window.log"));
  EXPECT_TRUE(window);
  EXPECT_TRUE(window->wait_for(page_settled, 30s)) << window->last_error;
  return std::move(*window);
}

bool hidden(const json& s) {
  return s["mapped"] == false && s["visible"] == false;
}
bool shown(const json& s) {
  return s["mapped"] == true && s["iconified"] == false;
}

TEST(WindowPlacement, ReopensWhereItWasLeftAndMaximisedOverItsEarlierGeometry) {
  const auto root = fresh_root("placement");
  {
    auto w = open_window(root);
    ASSERT_TRUE(w.call("!move 200 150"));
    ASSERT_TRUE(w.wait_state([](const json& s) { return s["x"] == 200 && s["y"] == 150; }, 5s));
    // Quit at once: the exit writes what the flusher has not yet.
    ASSERT_TRUE(w.call("!close"));
    EXPECT_EQ(w.process().wait_exit(10s), 0);
  }
  EXPECT_EQ(read_file(root / "window-state.json"),
            R"({"x":200,"y":150,"width":1024,"height":720,"maximized":false})");
  {
    auto w = open_window(root);
    EXPECT_TRUE(w.wait_state([](const json& s) { return s["x"] == 200 && s["y"] == 150; }, 5s));
    ASSERT_TRUE(w.call("!maximize"));
    ASSERT_TRUE(w.wait_state([](const json& s) { return s["maximized"] == true; }, 5s));
    ASSERT_TRUE(w.call("!close"));
    EXPECT_EQ(w.process().wait_exit(10s), 0);
  }
  EXPECT_EQ(read_file(root / "window-state.json"),
            R"({"x":200,"y":150,"width":1024,"height":720,"maximized":true})");
  {
    auto w = open_window(root);
    EXPECT_TRUE(w.wait_state([](const json& s) { return s["maximized"] == true; }, 5s));
    ASSERT_TRUE(w.call("!unmaximize"));
    EXPECT_TRUE(w.wait_state(
        [](const json& s) { return s["maximized"] == false && s["x"] == 200 && s["y"] == 150; },
        5s));
    ASSERT_TRUE(w.call("!close"));
    EXPECT_EQ(w.process().wait_exit(10s), 0);
  }
  // Off every screen: opened as usual.
  {
    std::ofstream(root / "window-state.json") << R"({"x":-5000,"y":200,"width":1024,"height":720})";
    auto w = open_window(root);
    const auto state = w.wait_state([](const json& s) { return s["mapped"] == true; }, 5s);
    ASSERT_TRUE(state);
    EXPECT_GT((*state)["x"].get<int>(), -1024);
    ASSERT_TRUE(w.call("!close"));
    EXPECT_EQ(w.process().wait_exit(10s), 0);
  }
  EXPECT_NE(read_file(root.string() + "-window.log")
                .find("the window's saved position is off every screen; opening it as usual"),
            std::string::npos);
}

TEST(WindowTray, ClosingAndMinimisingHideWhileAHostShowsTheIconAndTheMenuBringsItBack) {
  StatusNotifierHost host(true);
  ASSERT_TRUE(host.ready());
  const auto root = fresh_root("tray");
  auto w = open_window(root);
  ASSERT_TRUE(host.wait_item(30s));
  std::this_thread::sleep_for(300ms);  // the window reads the host's property

  ASSERT_TRUE(w.call("!close"));
  EXPECT_TRUE(w.wait_state(hidden, 5s));
  EXPECT_TRUE(w.process().running());
  ASSERT_TRUE(host.click(open_label));
  EXPECT_TRUE(w.wait_state(shown, 5s));

  ASSERT_TRUE(w.call("!iconify"));
  EXPECT_TRUE(w.wait_state(hidden, 5s));
  ASSERT_TRUE(host.click(open_label));
  EXPECT_TRUE(w.wait_state(shown, 5s));

  // The host goes away: a hidden window comes back, and closing then ends the process.
  ASSERT_TRUE(w.call("!close"));
  ASSERT_TRUE(w.wait_state(hidden, 5s));
  host.set_host(false);
  EXPECT_TRUE(w.wait_state(shown, 5s));
  host.set_host(true);
  std::this_thread::sleep_for(300ms);

  // Quit ends the process with the placement flushed.
  ASSERT_TRUE(w.call("!move 120 90"));
  ASSERT_TRUE(w.wait_state([](const json& s) { return s["x"] == 120 && s["y"] == 90; }, 5s));
  ASSERT_TRUE(host.click(quit_label));
  EXPECT_EQ(w.process().wait_exit(10s), 0);
  EXPECT_EQ(read_file(root / "window-state.json"),
            R"({"x":120,"y":90,"width":1024,"height":720,"maximized":false})");
}

TEST(WindowTray, WithoutAHostClosingEndsTheProcess) {
  StatusNotifierHost host(false);
  ASSERT_TRUE(host.ready());
  auto w = open_window(fresh_root("no-host"));
  ASSERT_TRUE(host.wait_item(30s));  // the indicator exists all the same
  ASSERT_TRUE(w.call("!close"));
  EXPECT_EQ(w.process().wait_exit(10s), 0);
}

TEST(WindowSingle, ASecondStartShowsTheFirstAndAHandOverWinsWhenTheOldWindowExits) {
  const auto root = fresh_root("single");
  auto first = open_window(root, {"--single-window"});
  ASSERT_TRUE(first.call("!iconify"));
  ASSERT_TRUE(first.wait_state([](const json& s) { return s["iconified"] == true; }, 5s));

  auto second = HarnessWindow::start({"--root", root.string(), "--single-window"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->process().wait_exit(5s), 0);
  EXPECT_TRUE(first.wait_state(shown, 5s));
  EXPECT_FALSE(std::filesystem::exists(root / "window-show-request"));

  auto replacement =
      HarnessWindow::start({"--root", root.string(), "--single-window", "--handed-over"});
  ASSERT_TRUE(replacement);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(replacement->process().running());
  first.process().stop(SIGTERM);
  EXPECT_TRUE(replacement->wait_for(page_settled, 30s)) << replacement->last_error;
}

}  // namespace
}  // namespace launcher::app::testing
