// The shipped page in the window with the real command bridge and a real owner daemon on a fresh
// data root, pressed as a player presses it: with the pointer, through the X server.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/build_paths.hpp"
#include "support/display_session.hpp"
#include "support/harness_window.hpp"
#include "support/screen_capture.hpp"

namespace launcher::app::testing {
namespace {

using namespace std::chrono_literals;

const std::string nothing_to_reuse = "Nothing to reuse was found. Nothing was changed.";

// A page script: one of the elements shows `text`.
std::string shown_in_either(const std::string& a, const std::string& b, const std::string& text) {
  const auto holds = [&](const std::string& id) {
    return "(document.getElementById('" + id + "')?.textContent ?? '').includes(" +
           json(text).dump() + ")";
  };
  return "return " + holds(a) + " || " + holds(b);
}

std::string stored_settings(const std::filesystem::path& root) {
  std::ifstream in(root / "settings.json", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WindowPlayer, TheTraySwitchAndSaveLandInTheStoredSettingsAndToolsAnswerInPlainWords) {
  const auto root = display_session().dir() / "player-root";
  std::filesystem::remove_all(root);
  auto daemon = start_owner_daemon(root);
  ASSERT_TRUE(daemon);
  auto window = start_real_bridge_window(root);
  ASSERT_TRUE(window);
  auto& w = *window;
  ASSERT_TRUE(w.wait_for(page_settled)) << w.last_error;
  const auto artifacts =
      std::filesystem::path(::launcher::testing::build_paths::window_artifact_dir);
  EXPECT_GT(screenshot(artifacts / "player-home.png"), 10u);

  ASSERT_TRUE(press(w, "open-settings")) << w.last_error;
  ASSERT_TRUE(w.wait_for("return !document.getElementById('screen-settings').hidden"));
  // The form shows the stored settings once loaded: the switch starts where the daemon has it.
  ASSERT_TRUE(w.wait_for("return !document.getElementById('settings-save').disabled"));
  const auto before =
      w.call("return document.getElementById('set-tray').getAttribute('aria-checked')");
  ASSERT_TRUE(before && before->is_string()) << w.last_error;
  const bool tray_before = *before == "true";
  ASSERT_TRUE(press(w, "set-tray")) << w.last_error;
  EXPECT_TRUE(w.wait_for(std::string("return document.getElementById('set-tray')"
                                     ".getAttribute('aria-checked') === '") +
                         (tray_before ? "false" : "true") + "'"));
  ASSERT_TRUE(press(w, "settings-save")) << w.last_error;
  const std::string stored = std::string("\"tray_on_close\": ") + (tray_before ? "false" : "true");
  const auto deadline = std::chrono::steady_clock::now() + sign_limit;
  bool landed = false;
  while (!landed && std::chrono::steady_clock::now() < deadline) {
    landed = stored_settings(root).find(stored) != std::string::npos;
    if (!landed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(landed) << stored_settings(root);
  EXPECT_GT(screenshot(artifacts / "player-settings-saved.png"), 10u);

  // The search for an older installation: the test's home holds none, and the page says so in
  // plain words.
  ASSERT_TRUE(press(w, "settings-nav-files")) << w.last_error;
  ASSERT_TRUE(w.wait_for("return !document.getElementById('section-files').hidden"));
  ASSERT_TRUE(press(w, "migrate-dryrun")) << w.last_error;
  EXPECT_TRUE(w.wait_for(shown_in_either("migrate-error", "migrate-result", nothing_to_reuse)))
      << w.call("return document.getElementById('migrate-error').textContent")
             .value_or(json())
             .dump();
  EXPECT_GT(screenshot(artifacts / "player-files.png"), 10u);

  // "Check for updates" on the home screen ends in the plain words of the daemon's answer (no
  // update server answers here).
  ASSERT_TRUE(press(w, "settings-home")) << w.last_error;
  ASSERT_TRUE(w.wait_for("return !document.getElementById('screen-home').hidden"));
  ASSERT_TRUE(press(w, "games-refresh")) << w.last_error;
  EXPECT_TRUE(w.wait_for(
      shown_in_either("games-refresh-status", "games-error", "Couldn’t check for updates.")))
      << w.call(
              "return document.getElementById('games-refresh-status').textContent + ' | ' + "
              "document.getElementById('games-error').textContent")
             .value_or(json())
             .dump();
  EXPECT_GT(screenshot(artifacts / "player-home-checked.png"), 10u);

  ASSERT_TRUE(w.call("!close"));
  w.process().wait_exit(10s);
  daemon->stop(SIGTERM);
}

}  // namespace
}  // namespace launcher::app::testing
