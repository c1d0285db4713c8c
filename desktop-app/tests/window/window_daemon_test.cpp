// The window with the real command bridge and a real owner daemon: the page's calls reach the
// daemon and its events reach the page; the tray setting changed through the daemon applies at
// once.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/build_paths.hpp"
#include "support/display_session.hpp"
#include "support/harness_window.hpp"
#include "support/status_notifier.hpp"

namespace launcher::app::testing {
namespace {

using namespace std::chrono_literals;

TEST(WindowDaemon, PageCallsAndEventsGoThroughTheBridgeAndTheTraySettingAppliesAtOnce) {
  StatusNotifierHost host(true);
  ASSERT_TRUE(host.ready());
  const auto root = display_session().dir() / "daemon-root";
  std::filesystem::remove_all(root);
  auto daemon = start_owner_daemon(root);
  ASSERT_TRUE(daemon);
  auto window = start_real_bridge_window(root);
  ASSERT_TRUE(window);
  auto& w = *window;
  ASSERT_TRUE(w.wait_for(page_settled, 30s)) << w.last_error;

  // A settings round trip, and names the bridge does not know.
  EXPECT_EQ(w.call(import_core + "await invoke('set_settings', {req: {poll_minutes: 45}});"
                                 "return (await invoke('get_settings')).poll_minutes;"),
            json(45));
  for (const std::string name : {"Get_settings", "get_settings ", "", "get"}) {
    EXPECT_EQ(w.call(import_core + "try { await invoke('" + name + "'); } catch (e) { return e; }"),
              json("Command " + name + " not found"))
        << name;
  }

  // 300 settings changes reach the page as events, contiguous, in order, once each, and the first
  // subscription brings no snapshot.
  const auto events = w.call(
      import_core + import_event +
          "const seen = []; let snapshots = 0;"
          "await listen('core-snapshot', () => snapshots++);"
          "await listen('core-event', e => { if (e.payload.event.type === 'SettingsChanged') "
          "seen.push(e.payload.sequence); });"
          "for (let i = 0; i < 300; i++) await invoke('set_settings', {req: {poll_minutes: 100 + "
          "i}});"
          "for (let t = 0; t < 200 && seen.length < 300; t++) await new Promise(r => setTimeout(r, "
          "50));"
          "return {count: seen.length, contiguous: seen.every((s, i) => i === 0 || s === seen[i - "
          "1] + 1),"
          " snapshots};",
      60s);
  ASSERT_TRUE(events) << w.last_error;
  EXPECT_EQ(*events, json::parse(R"({"count":300,"contiguous":true,"snapshots":0})"));

  // The tray: closing hides while the setting is on; switched off through the daemon, the next
  // close ends the window.
  ASSERT_TRUE(host.wait_item(30s));
  ASSERT_TRUE(w.wait_state([](const json& s) { return s["tray_shown"] == true; }, 30s));
  ASSERT_TRUE(w.call("!close"));
  EXPECT_TRUE(w.wait_state([](const json& s) { return s["mapped"] == false; }, 5s));
  ASSERT_TRUE(host.click("Open Ostrel Games Launcher"));
  ASSERT_TRUE(w.wait_state([](const json& s) { return s["mapped"] == true; }, 5s));
  ASSERT_TRUE(w.call(import_core +
                     "await invoke('set_settings', {req: {tray_on_close: false}}); return true;"));
  ASSERT_TRUE(w.wait_state([](const json& s) { return s["keep_in_tray"] == false; }, 10s));
  ASSERT_TRUE(w.call("!close"));
  EXPECT_EQ(w.process().wait_exit(10s), 0);
  EXPECT_TRUE(daemon->running());  // the daemon outlives the window
  daemon->stop(SIGTERM);
}

// Minimising follows the tray setting as soon as it changes; a daemon that restarts reaches the
// page as one snapshot of its new epoch, after which its events flow again.
TEST(WindowDaemon, MinimisingFollowsTheSettingAtOnceAndADaemonRestartBringsOneSnapshot) {
  StatusNotifierHost host(true);
  ASSERT_TRUE(host.ready());
  const auto root = display_session().dir() / "restart-root";
  std::filesystem::remove_all(root);
  auto daemon = start_owner_daemon(root);
  ASSERT_TRUE(daemon);
  auto window = start_real_bridge_window(root);
  ASSERT_TRUE(window);
  auto& w = *window;
  ASSERT_TRUE(w.wait_for(page_settled, 30s)) << w.last_error;
  ASSERT_TRUE(host.wait_item(30s));
  ASSERT_TRUE(w.wait_state([](const json& s) { return s["tray_shown"] == true; }, 30s));

  ASSERT_TRUE(w.call("!iconify"));
  EXPECT_TRUE(w.wait_state([](const json& s) { return s["visible"] == false; }, 5s));
  ASSERT_TRUE(host.click("Open Ostrel Games Launcher"));
  ASSERT_TRUE(w.wait_state([](const json& s) { return s["visible"] == true; }, 5s));
  ASSERT_TRUE(w.call(import_core +
                     "await invoke('set_settings', {req: {tray_on_close: false}}); return true;"));
  ASSERT_TRUE(w.wait_state([](const json& s) { return s["keep_in_tray"] == false; }, 10s));
  ASSERT_TRUE(w.call("!iconify"));
  // A hide would come in the same turn of the window's loop as the state change it answers.
  const auto minimised = w.wait_state([](const json& s) { return s["iconified"] == true; }, 5s);
  ASSERT_TRUE(minimised);
  EXPECT_EQ((*minimised)["visible"], true);

  ASSERT_TRUE(w.call(import_core + import_event +
                     "window.snapshots = 0; window.changes = 0;"
                     "await listen('core-snapshot', () => window.snapshots++);"
                     "await listen('core-event', e => { if (e.payload.event.type === "
                     "'SettingsChanged') window.changes++; });"
                     "return true;"));
  daemon->stop(SIGTERM);
  auto restarted = start_owner_daemon(root, "-daemon-2.log");
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(w.wait_for("return window.snapshots === 1", 30s)) << w.last_error;
  ASSERT_TRUE(w.call(import_core +
                     "await invoke('set_settings', {req: {poll_minutes: 50}}); return true;"));
  EXPECT_TRUE(w.wait_for("return window.changes >= 1", 10s)) << w.last_error;
  EXPECT_EQ(w.call("return window.snapshots"), json(1));
  restarted->stop(SIGTERM);
}

// The shipped launcher starts its own daemon; once the window is gone the daemon runs on and the
// window lock is free for the next window: the daemon inherited no descriptor of it.
TEST(WindowDaemon, AWindowThatStartedItsDaemonLeavesTheLockFreeWhenItEnds) {
  const auto root = display_session().dir() / "started-root";
  std::filesystem::remove_all(root);
  auto launcher =
      Child::start({::launcher::testing::build_paths::launcher_exe, "--root", root.string()}, {},
                   root.string() + "-launcher.log");
  ASSERT_TRUE(launcher);
  const auto discovery = root / "owner-ipc.json";
  for (int i = 0; i < 300 && !std::filesystem::exists(discovery); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(discovery));
  std::this_thread::sleep_for(2s);  // the window is up
  ASSERT_TRUE(launcher->running());
  launcher->stop(SIGKILL);

  auto next = HarnessWindow::start({"--root", root.string(), "--single-window"},
                                   root.string() + "-window.log");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->wait_for(page_settled, 30s)) << "the lock was not free: " << next->last_error;

  // The daemon it started runs on; it is ended by the pid it published.
  std::ifstream in(discovery);
  const auto published = json::parse(in, nullptr, false);
  ASSERT_TRUE(published.is_object() && published.contains("pid"));
  const pid_t daemon = published["pid"].get<pid_t>();
  EXPECT_EQ(::kill(daemon, 0), 0);
  ::kill(daemon, SIGTERM);
}

}  // namespace
}  // namespace launcher::app::testing
