// The window's life under the tests' X server and session bus: its saved placement, the tray
// through a StatusNotifier host of the tests' own, and one window per data root.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "shell/window_icon.hpp"
#include "support/display_session.hpp"
#include "support/file_bytes.hpp"
#include "support/harness_window.hpp"
#include "support/status_notifier.hpp"

namespace launcher::app::testing {
namespace {

using namespace std::chrono_literals;

const std::string open_label = "Open Ostrel Games Launcher";
const std::string quit_label = "Quit Ostrel Games Launcher";

using launcher::testing::read_bytes;

std::filesystem::path fresh_root(const std::string& name) {
  const auto root = display_session().dir() / name;
  std::filesystem::remove_all(root);
  return root;
}

// A window on `root` whose page has settled; none when it did not start.
std::optional<HarnessWindow> open_window(const std::filesystem::path& root,
                                         std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--root", root.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto window = HarnessWindow::start(args, (root.string() + "-window.log"));
  EXPECT_TRUE(window);
  if (window) {
    EXPECT_TRUE(window->wait_for(page_settled)) << window->last_error;
  }
  return window;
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
    auto window = open_window(root);
    ASSERT_TRUE(window);
    auto& w = *window;
    ASSERT_TRUE(w.call("!move 200 150"));
    ASSERT_TRUE(w.wait_state([](const json& s) { return s["x"] == 200 && s["y"] == 150; }));
    // Quit at once: the exit writes what the flusher has not yet.
    ASSERT_TRUE(w.call("!close"));
    EXPECT_EQ(w.process().wait_exit(sign_limit), 0);
  }
  EXPECT_EQ(read_bytes(root / "window-state.json"),
            R"({"x":200,"y":150,"width":1024,"height":720,"maximized":false})");
  {
    auto window = open_window(root);
    ASSERT_TRUE(window);
    auto& w = *window;
    EXPECT_TRUE(w.wait_state([](const json& s) { return s["x"] == 200 && s["y"] == 150; }));
    ASSERT_TRUE(w.call("!maximize"));
    ASSERT_TRUE(w.wait_state([](const json& s) { return s["maximized"] == true; }));
    ASSERT_TRUE(w.call("!close"));
    EXPECT_EQ(w.process().wait_exit(sign_limit), 0);
  }
  EXPECT_EQ(read_bytes(root / "window-state.json"),
            R"({"x":200,"y":150,"width":1024,"height":720,"maximized":true})");
  {
    auto window = open_window(root);
    ASSERT_TRUE(window);
    auto& w = *window;
    EXPECT_TRUE(w.wait_state([](const json& s) { return s["maximized"] == true; }));
    ASSERT_TRUE(w.call("!unmaximize"));
    EXPECT_TRUE(w.wait_state(
        [](const json& s) { return s["maximized"] == false && s["x"] == 200 && s["y"] == 150; }));
    ASSERT_TRUE(w.call("!close"));
    EXPECT_EQ(w.process().wait_exit(sign_limit), 0);
  }
  // Off every screen: opened as usual.
  {
    std::ofstream(root / "window-state.json") << R"({"x":-5000,"y":200,"width":1024,"height":720})";
    auto window = open_window(root);
    ASSERT_TRUE(window);
    auto& w = *window;
    const auto state = w.wait_state([](const json& s) { return s["mapped"] == true; });
    ASSERT_TRUE(state);
    EXPECT_GT((*state)["x"].get<int>(), -1024);
    ASSERT_TRUE(w.call("!close"));
    EXPECT_EQ(w.process().wait_exit(sign_limit), 0);
  }
  EXPECT_NE(read_bytes(root.string() + "-window.log")
                .find("the window's saved position is off every screen; opening it as usual"),
            std::string::npos);
}

bool tray_shown(const json& s) {
  return s["tray_shown"] == true;
}

// Closing hides the window, and the menu's Quit then ends the process with 0.
void close_then_quit_from_the_tray(HarnessWindow& w, StatusNotifierHost& host) {
  ASSERT_TRUE(w.call("!close"));
  ASSERT_TRUE(w.wait_state(hidden, sign_limit));
  ASSERT_TRUE(host.click(quit_label));
  EXPECT_EQ(w.process().wait_exit(sign_limit), 0);
}

TEST(WindowTray, ClosingAndMinimisingHideWhileAHostShowsTheIconAndTheMenuBringsItBack) {
  StatusNotifierHost host(true);
  ASSERT_TRUE(host.ready());
  const auto root = fresh_root("tray");
  auto window = open_window(root);
  ASSERT_TRUE(window);
  auto& w = *window;
  ASSERT_TRUE(host.wait_item(sign_limit));
  ASSERT_TRUE(w.wait_state(tray_shown, sign_limit));

  ASSERT_TRUE(w.call("!close"));
  EXPECT_TRUE(w.wait_state(hidden, sign_limit));
  EXPECT_TRUE(w.process().running());
  ASSERT_TRUE(host.click(open_label));
  EXPECT_TRUE(w.wait_state(shown, sign_limit));

  ASSERT_TRUE(w.call("!iconify"));
  EXPECT_TRUE(w.wait_state(hidden, sign_limit));
  ASSERT_TRUE(host.click(open_label));
  EXPECT_TRUE(w.wait_state(shown, sign_limit));

  // The host goes away: a hidden window comes back, and closing then ends the process.
  ASSERT_TRUE(w.call("!close"));
  ASSERT_TRUE(w.wait_state(hidden, sign_limit));
  host.set_host(false);
  EXPECT_TRUE(w.wait_state([](const json& s) { return shown(s) && !tray_shown(s); }, sign_limit));
  host.set_host(true);
  ASSERT_TRUE(w.wait_state(tray_shown, sign_limit));

  // Quit ends the process with the placement flushed.
  ASSERT_TRUE(w.call("!move 120 90"));
  ASSERT_TRUE(
      w.wait_state([](const json& s) { return s["x"] == 120 && s["y"] == 90; }, sign_limit));
  ASSERT_TRUE(host.click(quit_label));
  EXPECT_EQ(w.process().wait_exit(sign_limit), 0);
  EXPECT_EQ(read_bytes(root / "window-state.json"),
            R"({"x":120,"y":90,"width":1024,"height":720,"maximized":false})");
}

// A host calls Activate on a left click; the other calls a host makes on the icon, and a pointer
// over a menu entry, leave the window as it is. Each call has run once it is answered.
TEST(WindowTray, ALeftClickShowsTheHiddenWindowAndNothingElseOnTheIconDoes) {
  StatusNotifierHost host(true);
  ASSERT_TRUE(host.ready());
  auto window = open_window(fresh_root("tray-click"));
  ASSERT_TRUE(window);
  auto& w = *window;
  ASSERT_TRUE(host.wait_item(sign_limit));
  ASSERT_TRUE(w.wait_state(tray_shown, sign_limit));

  for (const std::string hide : {"!close", "!iconify"}) {
    ASSERT_TRUE(w.call(hide));
    ASSERT_TRUE(w.wait_state(hidden, sign_limit)) << hide;
    EXPECT_TRUE(host.call_item("ContextMenu", g_variant_new("(ii)", 10, 10))) << host.last_error;
    EXPECT_TRUE(host.call_item("SecondaryActivate", g_variant_new("(ii)", 10, 10)))
        << host.last_error;
    EXPECT_TRUE(host.call_item("Scroll", g_variant_new("(is)", 120, "vertical")))
        << host.last_error;
    for (const int id : {1, 3}) {
      EXPECT_TRUE(host.call_menu(
          "Event", g_variant_new("(isvu)", id, "hovered", g_variant_new_int32(0), 0u)))
          << host.last_error;
    }
    const auto state = w.call("!state");
    ASSERT_TRUE(state);
    EXPECT_TRUE(hidden(*state)) << hide << " " << state->dump();
    EXPECT_TRUE(w.process().running());

    ASSERT_TRUE(host.call_item("Activate", g_variant_new("(ii)", 10, 10))) << host.last_error;
    EXPECT_TRUE(w.wait_state(shown, sign_limit)) << hide;
  }
  close_then_quit_from_the_tray(w, host);
}

// What a host reads of the icon and its menu.
TEST(WindowTray, TheIconAndItsMenuReadOverTheBus) {
  StatusNotifierHost host(true);
  ASSERT_TRUE(host.ready());
  auto window = open_window(fresh_root("tray-read"));
  ASSERT_TRUE(window);
  auto& w = *window;
  const auto item = host.wait_item(sign_limit);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->first, item_bus_name(w.process().pid()));
  EXPECT_EQ(item->second, "/StatusNotifierItem");

  const struct {
    std::string property;
    std::string printed;
  } properties[] = {
      {"Id", "(<'main'>,)"},
      {"Title", "(<'Ostrel Games Launcher'>,)"},
      {"ToolTip", "(<('', @a(iiay) [], 'Ostrel Games Launcher', '')>,)"},
      {"Category", "(<'ApplicationStatus'>,)"},
      {"Status", "(<'Active'>,)"},
      {"IconName", "(<''>,)"},
      {"ItemIsMenu", "(<false>,)"},
      {"Menu", "(<objectpath '/MenuBar'>,)"},
  };
  for (const auto& [property, printed] : properties) {
    EXPECT_EQ(item_property(item->first, property), printed) << property;
  }

  // The window's icon, each pixel's bytes in the order A, R, G, B.
  const auto& rgba = shell::default_window_icon();
  std::vector<std::uint8_t> argb;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    argb.insert(argb.end(), {rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]});
  }
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(
      &pixmaps, "(ii@ay)", 32, 32,
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  GVariant* expected = g_variant_ref_sink(g_variant_new("(v)", g_variant_builder_end(&pixmaps)));
  gchar* expected_text = g_variant_print(expected, FALSE);
  EXPECT_EQ(item_property(item->first, "IconPixmap"), std::string(expected_text));
  g_free(expected_text);
  g_variant_unref(expected);

  // The menu: exactly its three entries, then what a host may ask of each.
  const char* all[] = {nullptr};
  EXPECT_EQ(host.call_menu("GetLayout", g_variant_new("(ii^as)", 0, -1, all)),
            "(1, (0, {'children-display': <'submenu'>}, "
            "[<(1, {'label': <'Open Ostrel Games Launcher'>, 'enabled': <true>}, @av [])>, "
            "<(2, {'type': <'separator'>}, @av [])>, "
            "<(3, {'label': <'Quit Ostrel Games Launcher'>, 'enabled': <true>}, @av [])>]))");
  const char* label[] = {"label", nullptr};
  EXPECT_EQ(host.call_menu("GetLayout", g_variant_new("(ii^as)", 3, -1, label)),
            "(1, (3, {'label': <'Quit Ostrel Games Launcher'>}, []))");
  EXPECT_EQ(
      host.call_menu(
          "GetGroupProperties",
          g_variant_new("(@ai^as)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), label)),
      "([(0, {}), (1, {'label': <'Open Ostrel Games Launcher'>}), (2, {}), "
      "(3, {'label': <'Quit Ostrel Games Launcher'>})],)");
  EXPECT_EQ(host.call_menu("GetProperty", g_variant_new("(is)", 1, "enabled")), "(<true>,)");
  EXPECT_EQ(host.call_menu("AboutToShow", g_variant_new("(i)", 0)), "(false,)");
  for (const auto& [method, args] : std::vector<std::pair<std::string, GVariant*>>{
           {"GetLayout", g_variant_new("(ii^as)", 4, -1, all)},
           {"GetProperty", g_variant_new("(is)", 7, "label")},
           {"Event", g_variant_new("(isvu)", 4, "clicked", g_variant_new_int32(0), 0u)},
           {"AboutToShow", g_variant_new("(i)", -1)},
       }) {
    EXPECT_FALSE(host.call_menu(method, args)) << method;
    EXPECT_NE(host.last_error.find("no menu item"), std::string::npos) << host.last_error;
  }
  for (const auto& [property, printed] :
       std::vector<std::pair<std::string, std::string>>{{"Version", "(<uint32 3>,)"},
                                                        {"TextDirection", "(<'ltr'>,)"},
                                                        {"Status", "(<'normal'>,)"}}) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item->first.c_str(), "/MenuBar", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "com.canonical.dbusmenu", property.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_TRUE(reply) << property;
    gchar* text = g_variant_print(reply, FALSE);
    EXPECT_EQ(std::string(text), printed);
    g_free(text);
    g_variant_unref(reply);
    g_object_unref(bus);
  }
  close_then_quit_from_the_tray(w, host);
}

TEST(WindowTray, WithoutAHostClosingEndsTheProcess) {
  StatusNotifierHost host(false);
  ASSERT_TRUE(host.ready());
  auto window = open_window(fresh_root("no-host"));
  ASSERT_TRUE(window);
  auto& w = *window;
  ASSERT_TRUE(host.wait_item(sign_limit));  // the icon exists all the same
  EXPECT_EQ(w.call("!state").value_or(json())["tray_shown"], false);
  ASSERT_TRUE(w.call("!close"));
  EXPECT_EQ(w.process().wait_exit(sign_limit), 0);
}

// A watcher that refuses the icon: a host is registered, yet the icon is not shown.
TEST(WindowTray, ARefusedRegistrationLeavesTheIconUnshownAndClosingEndsTheProcess) {
  StatusNotifierHost host(true, true);
  ASSERT_TRUE(host.ready());
  auto window = open_window(fresh_root("refused"));
  ASSERT_TRUE(window);
  auto& w = *window;
  ASSERT_TRUE(host.wait_item(sign_limit));
  EXPECT_EQ(w.call("!state").value_or(json())["tray_shown"], false);
  ASSERT_TRUE(w.call("!close"));
  EXPECT_EQ(w.process().wait_exit(sign_limit), 0);
}

// With no watcher on the bus the icon is there to be found; a watcher that starts later, or that
// goes and comes back, takes it, and closing hides the window again.
TEST(WindowTray, AWatcherThatStartsLaterOrComesBackTakesTheIcon) {
  auto window = open_window(fresh_root("late-watcher"));
  ASSERT_TRUE(window);
  auto& w = *window;
  const auto name = item_bus_name(w.process().pid());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!item_property(name, "Id") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(item_property(name, "Id"), "(<'main'>,)");
  EXPECT_EQ(w.call("!state").value_or(json())["tray_shown"], false);

  for (int start = 0; start < 2; ++start) {
    {
      StatusNotifierHost host(true);
      ASSERT_TRUE(host.ready());
      const auto item = host.wait_item(sign_limit);
      ASSERT_TRUE(item) << start;
      EXPECT_EQ(item->first, name);
      ASSERT_TRUE(w.wait_state(tray_shown, sign_limit)) << start;
      ASSERT_TRUE(w.call("!close"));
      EXPECT_TRUE(w.wait_state(hidden, sign_limit)) << start;
    }
    // The watcher went: the window is back and its close would end it.
    EXPECT_TRUE(w.wait_state([](const json& s) { return shown(s) && !tray_shown(s); }, sign_limit))
        << start;
  }
  ASSERT_TRUE(w.call("!close"));
  EXPECT_EQ(w.process().wait_exit(sign_limit), 0);
}

// The session bus ends under the window (here a bus of this test's own, which only the window and
// the watcher use): the window keeps running, comes back from the tray it can no longer hide to,
// and closing it then ends it with its placement saved.
TEST(WindowTray, ALostSessionBusLeavesTheWindowRunningAndBringsItBackFromTheTray) {
  const auto root = fresh_root("lost-bus");
  auto bus = SessionBus::start(root.string() + "-dbus.log");
  ASSERT_TRUE(bus);
  std::optional<StatusNotifierHost> host;
  host.emplace(true, false, bus->address());
  ASSERT_TRUE(host->ready());
  auto started = HarnessWindow::start({"--root", root.string()}, root.string() + "-window.log",
                                      {"DBUS_SESSION_BUS_ADDRESS=" + bus->address()});
  ASSERT_TRUE(started);
  auto& w = *started;
  ASSERT_TRUE(w.wait_for(page_settled, sign_limit)) << w.last_error;
  ASSERT_TRUE(host->wait_item(sign_limit));
  ASSERT_TRUE(w.wait_state(tray_shown, sign_limit));
  ASSERT_TRUE(w.call("!close"));
  ASSERT_TRUE(w.wait_state(hidden, sign_limit));

  bus->daemon().stop(SIGTERM);
  host.reset();
  EXPECT_TRUE(w.wait_state([](const json& s) { return shown(s) && !tray_shown(s); }, sign_limit))
      << "ended with " << w.process().wait_exit(sign_limit).value_or(255);
  EXPECT_NE(read_bytes(root.string() + "-window.log")
                .find("no tray icon, so the window will not hide to the tray: the name " +
                      item_bus_name(w.process().pid()) + " could not be owned on the session bus"),
            std::string::npos);
  ASSERT_TRUE(w.call("!move 140 100"));
  ASSERT_TRUE(
      w.wait_state([](const json& s) { return s["x"] == 140 && s["y"] == 100; }, sign_limit));
  ASSERT_TRUE(w.call("!close"));
  EXPECT_EQ(w.process().wait_exit(sign_limit), 0);
  EXPECT_EQ(read_bytes(root / "window-state.json"),
            R"({"x":140,"y":100,"width":1024,"height":720,"maximized":false})");
}

// The host goes away. A window the tray hid comes back; one that was not hidden to the tray stays
// as it was: neither un-minimised nor brought in front of the window that has the focus. The
// window's own move, asked for after the host went, is the sign that the window manager has taken
// whatever the window asked of it before.
TEST(WindowTray, WhenTheHostGoesOnlyAWindowHiddenToTheTrayComesBack) {
  StatusNotifierHost host(true);
  ASSERT_TRUE(host.ready());
  const auto root = fresh_root("host-gone");
  auto window = open_window(root);
  ASSERT_TRUE(window);
  auto& w = *window;
  ASSERT_TRUE(host.wait_item(sign_limit));
  std::optional<Child> other;  // a window of another program, opened over the launcher's

  const struct {
    std::string name;
    std::function<void()> leave;  // from a shown window with the icon shown
    std::function<bool(const json&)> after;
  } cases[] = {
      {"hidden by closing",
       [&] {
         ASSERT_TRUE(w.call("!close"));
         ASSERT_TRUE(w.wait_state(hidden, sign_limit));
       },
       shown},
      {"hidden by minimising",
       [&] {
         ASSERT_TRUE(w.call("!iconify"));
         ASSERT_TRUE(w.wait_state(hidden, sign_limit));
       },
       shown},
      {"minimised while no host showed the icon",
       [&] {
         host.set_host(false);
         ASSERT_TRUE(w.wait_state([](const json& s) { return !tray_shown(s); }, sign_limit));
         ASSERT_TRUE(w.call("!iconify"));
         ASSERT_TRUE(
             w.wait_state([](const json& s) { return s["iconified"] == true; }, sign_limit));
         host.set_host(true);
         ASSERT_TRUE(w.wait_state(tray_shown, sign_limit));
       },
       [](const json& s) {
         return s["iconified"] == true && s["visible"] == true && s["active"] == false;
       }},
      {"open behind another window",
       [&] {
         other = Child::start({"xlogo"}, {}, root.string() + "-xlogo.log");
         ASSERT_TRUE(other);
         ASSERT_TRUE(w.wait_state([](const json& s) { return s["active"] == false; }, sign_limit));
       },
       [](const json& s) { return shown(s) && s["active"] == false; }},
  };
  const auto in_front_with_the_icon = [](const json& s) {
    return shown(s) && s["active"] == true && tray_shown(s);
  };
  ASSERT_TRUE(w.wait_state(in_front_with_the_icon, sign_limit));
  int x = 100;
  for (const auto& c : cases) {
    c.leave();
    if (::testing::Test::HasFatalFailure()) return;
    host.set_host(false);
    ASSERT_TRUE(w.wait_state([](const json& s) { return !tray_shown(s); }, sign_limit)) << c.name;
    x += 20;
    ASSERT_TRUE(w.call("!move " + std::to_string(x) + " 80"));
    const auto state = w.wait_state(
        [&](const json& s) { return s["x"] == x && s["y"] == 80 && c.after(s); }, sign_limit);
    EXPECT_TRUE(state) << c.name << ": " << w.call("!state").value_or(json()).dump();
    // Back to a shown and focused window with the icon shown.
    other.reset();
    host.set_host(true);
    ASSERT_TRUE(host.call_item("Activate", g_variant_new("(ii)", 0, 0))) << host.last_error;
    ASSERT_TRUE(w.wait_state(in_front_with_the_icon, sign_limit)) << c.name;
  }
  close_then_quit_from_the_tray(w, host);
}

TEST(WindowSingle, ASecondStartShowsTheFirstAndAHandOverWinsWhenTheOldWindowExits) {
  const auto root = fresh_root("single");
  auto first_window = open_window(root, {"--single-window"});
  ASSERT_TRUE(first_window);
  auto& first = *first_window;
  ASSERT_TRUE(first.call("!iconify"));
  ASSERT_TRUE(first.wait_state([](const json& s) { return s["iconified"] == true; }));

  auto second = HarnessWindow::start({"--root", root.string(), "--single-window"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->process().wait_exit(sign_limit), 0);
  EXPECT_TRUE(first.wait_state(shown));
  EXPECT_FALSE(std::filesystem::exists(root / "window-show-request"));

  auto replacement =
      HarnessWindow::start({"--root", root.string(), "--single-window", "--handed-over"});
  ASSERT_TRUE(replacement);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(replacement->process().running());
  first.process().stop(SIGTERM);
  EXPECT_TRUE(replacement->wait_for(page_settled)) << replacement->last_error;
}

}  // namespace
}  // namespace launcher::app::testing
