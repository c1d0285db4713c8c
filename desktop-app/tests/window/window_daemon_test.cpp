// The window with the real command bridge and a real owner daemon: the page's calls reach the
// daemon and its events reach the page; the tray setting changed through the daemon applies at
// once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/build_paths.hpp"
#include "support/display_session.hpp"
#include "support/harness_window.hpp"
#include "support/status_notifier.hpp"

namespace launcher::app::testing {
namespace {

using namespace std::chrono_literals;

// Whether a process shows a window on the tests' display (its windows carry its pid).
bool shows_a_window(pid_t pid) {
  const std::string ask =
      "xdotool search --onlyvisible --pid " + std::to_string(pid) + " >/dev/null 2>&1";
  return std::system(ask.c_str()) == 0;
}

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
  ASSERT_TRUE(w.wait_for(page_settled)) << w.last_error;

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
  // subscription brings no snapshot. A change of another key opens the run (the events of the
  // calls above come before its own) and one closes it (anything twice comes before its own).
  const std::string marker = "download_bandwidth_limit_kbps";
  const std::string marker_seen = "return window.seen.some(s => s[1] === '" + marker + "')";
  ASSERT_TRUE(w.call(import_core + import_event +
                     "window.seen = []; window.snapshots = 0;"
                     "await listen('core-snapshot', () => window.snapshots++);"
                     "await listen('core-event', e => { if (e.payload.event.type === "
                     "'SettingsChanged') window.seen.push([e.payload.sequence, "
                     "e.payload.event.data.updated_keys.join()]); });"
                     "await invoke('set_settings', {req: {" +
                     marker + ": 1}}); return true;"))
      << w.last_error;
  ASSERT_TRUE(w.wait_for(marker_seen)) << w.last_error;
  ASSERT_TRUE(w.call("window.seen = []; return true;"));
  // Each call waits for the daemon's answer: on a loaded machine 300 of them take a while.
  ASSERT_TRUE(w.call(import_core +
                         "for (let i = 0; i < 300; i++) await invoke('set_settings', {req: "
                         "{poll_minutes: 100 + i}});"
                         "await invoke('set_settings', {req: {" +
                         marker + ": 2}}); return true;",
                     3 * sign_limit))
      << w.last_error;
  ASSERT_TRUE(w.wait_for(marker_seen)) << w.last_error;
  const auto events = w.call(
      "const seen = window.seen; const changes = seen.slice(0, -1).map(s => s[0]);"
      "return {count: changes.length, polls: seen.slice(0, -1).every(s => s[1] === "
      "'poll_minutes'), contiguous: changes.every((s, i) => i === 0 || s === changes[i - 1] + 1),"
      " closed_next: seen[seen.length - 1][0] === changes[changes.length - 1] + 1, snapshots: "
      "window.snapshots};");
  ASSERT_TRUE(events) << w.last_error;
  EXPECT_EQ(*events, json::parse(R"({"count":300,"polls":true,"contiguous":true,)"
                                 R"("closed_next":true,"snapshots":0})"));

  // The tray: closing hides while the setting is on; switched off through the daemon, the next
  // close ends the window.
  ASSERT_TRUE(host.wait_item(sign_limit));
  ASSERT_TRUE(w.wait_state([](const json& s) { return s["tray_shown"] == true; }));
  ASSERT_TRUE(w.call("!close"));
  EXPECT_TRUE(w.wait_state([](const json& s) { return s["mapped"] == false; }));
  ASSERT_TRUE(host.click("Open Ostrel Games Launcher"));
  ASSERT_TRUE(w.wait_state([](const json& s) { return s["mapped"] == true; }));
  ASSERT_TRUE(w.call(import_core +
                     "await invoke('set_settings', {req: {tray_on_close: false}}); return true;"));
  ASSERT_TRUE(w.wait_state([](const json& s) { return s["keep_in_tray"] == false; }));
  ASSERT_TRUE(w.call("!close"));
  EXPECT_EQ(w.process().wait_exit(sign_limit), 0);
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
  ASSERT_TRUE(w.wait_for(page_settled)) << w.last_error;
  ASSERT_TRUE(host.wait_item(sign_limit));
  ASSERT_TRUE(w.wait_state([](const json& s) { return s["tray_shown"] == true; }));

  ASSERT_TRUE(w.call("!iconify"));
  EXPECT_TRUE(w.wait_state([](const json& s) { return s["visible"] == false; }));
  ASSERT_TRUE(host.click("Open Ostrel Games Launcher"));
  ASSERT_TRUE(w.wait_state([](const json& s) { return s["visible"] == true; }));
  ASSERT_TRUE(w.call(import_core +
                     "await invoke('set_settings', {req: {tray_on_close: false}}); return true;"));
  ASSERT_TRUE(w.wait_state([](const json& s) { return s["keep_in_tray"] == false; }));
  ASSERT_TRUE(w.call("!iconify"));
  // A hide would come in the same turn of the window's loop as the state change it answers.
  const auto minimised = w.wait_state([](const json& s) { return s["iconified"] == true; });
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
  ASSERT_TRUE(w.wait_for("return window.snapshots === 1")) << w.last_error;
  ASSERT_TRUE(w.call(import_core +
                     "await invoke('set_settings', {req: {poll_minutes: 50}}); return true;"));
  EXPECT_TRUE(w.wait_for("return window.changes >= 1")) << w.last_error;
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
  // The window is up: it has started its daemon and shows its window on the display.
  const auto deadline = std::chrono::steady_clock::now() + sign_limit;
  const auto up = [&] {
    return std::filesystem::exists(discovery) && shows_a_window(launcher->pid());
  };
  while (launcher->running() && !up() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(discovery));
  ASSERT_TRUE(launcher->running());
  ASSERT_TRUE(shows_a_window(launcher->pid()));
  launcher->stop(SIGKILL);

  auto next = HarnessWindow::start({"--root", root.string(), "--single-window"},
                                   root.string() + "-window.log");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->wait_for(page_settled)) << "the lock was not free: " << next->last_error;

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
