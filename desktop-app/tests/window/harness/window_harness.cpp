// The window shell as the tests drive it: the shipped shell, scheme and page, with a bridge of the
// tests' own and a control pipe. Each line read from descriptor 3 is either page script (the body
// of an async function, run in the page) or a "!" command acting on the window from inside; one
// JSON line per command answers on descriptor 4: {"ok":true,"value":…} or {"ok":false,"error":…}.
//
// Arguments: --root DIR, and any of --session (reach the owner daemon of DIR), --real-bridge (the
// command bridge and event forwarder over that session, instead of the tests' own), --smoke-test,
// --handed-over, --single-window (claim the window lock first), --report-paint (write the line
// "painted" on descriptor 4 once the page has loaded and painted its first frame). "!state" also
// tells the tray's flags (whether a host shows the icon, and the mirrored tray setting) and
// whether the window is the window manager's active one.
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_context.hpp"
#include "bridge/app_state.hpp"
#include "bridge/event_forwarder.hpp"
#include "client/session.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/tray.hpp"
#include "support/owner_session.hpp"
#include "support/sign_limit.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace launcher::app;

constexpr int control_fd = 3;
constexpr int answer_fd = 4;

WebKitWebView* page_view = nullptr;
const shell::TrayFlags* tray_flags = nullptr;
bridge::EmitFn forwarder_emit;

// A "hold" call answers once a "release" call has come (or the tests' failure bound has passed),
// so a test can show that a call still running delays no other.
struct Held {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
};
Held held;

void write_answer(const json& answer) {
  const std::string line = answer.dump() + "\n";
  [[maybe_unused]] auto n = ::write(answer_fd, line.data(), line.size());
}

// Whether the window manager's active window is `w`, asked of the X server now rather than told
// by focus events still on their way.
bool active_on_server(GtkWindow* w) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkWindow* active = gdk_screen_get_active_window(gtk_widget_get_screen(GTK_WIDGET(w)));
  G_GNUC_END_IGNORE_DEPRECATIONS
  const bool is = active && active == gtk_widget_get_window(GTK_WIDGET(w));
  if (active) g_object_unref(active);
  return is;
}

json window_state(GtkWindow* w) {
  int x = 0, y = 0, width = 0, height = 0;
  // The position is the X server's too: read before the active window, it tells the latest
  // request the window manager has taken.
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &width, &height);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  const bool iconified = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  return {{"visible", gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE},
          {"mapped", gtk_widget_get_mapped(GTK_WIDGET(w)) != FALSE},
          {"iconified", iconified},
          {"maximized", gtk_window_is_maximized(w) != FALSE},
          {"active", active_on_server(w)},
          {"decorated", gtk_window_get_decorated(w) != FALSE},
          {"x", x},
          {"y", y},
          {"width", width},
          {"height", height},
          {"uri", webkit_web_view_get_uri(page_view) ? webkit_web_view_get_uri(page_view) : ""},
          {"tray_shown", tray_flags && tray_flags->tray_shown},
          {"keep_in_tray", tray_flags && tray_flags->keep_in_tray}};
}

void run_command(const std::string& line) {
  auto* w = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(page_view)));
  if (line == "!state") return write_answer({{"ok", true}, {"value", window_state(w)}});
  if (line == "!iconify") {
    gtk_window_iconify(w);
  } else if (line == "!maximize") {
    gtk_window_maximize(w);
  } else if (line == "!unmaximize") {
    gtk_window_unmaximize(w);
  } else if (line == "!close") {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  } else if (line.starts_with("!move ")) {
    int x = 0, y = 0;
    std::sscanf(line.c_str() + 6, "%d %d", &x, &y);
    gtk_window_move(w, x, y);
  } else if (line.starts_with("!resize ")) {
    int width = 0, height = 0;
    std::sscanf(line.c_str() + 8, "%d %d", &width, &height);
    gtk_window_resize(w, width, height);
  } else {
    return write_answer({{"ok", false}, {"error", "unknown command " + line}});
  }
  write_answer({{"ok", true}, {"value", nullptr}});
}

void run_script(const std::string& body) {
  webkit_web_view_call_async_javascript_function(
      page_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          write_answer({{"ok", false}, {"error", error ? error->message : "no value"}});
          if (error) g_error_free(error);
          return;
        }
        char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        write_answer({{"ok", true}, {"value", text ? json::parse(text, nullptr, false) : json()}});
        g_free(text);
        g_object_unref(value);
      },
      nullptr);
}

gboolean on_control(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    if (!(condition & G_IO_IN)) return G_SOURCE_REMOVE;
  }
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    return G_SOURCE_REMOVE;
  }
  std::string text(line, length);
  g_free(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.starts_with("!")) {
    run_command(text);
  } else {
    run_script(text);
  }
  return G_SOURCE_CONTINUE;
}

// The tests' stand-in for the command bridge: a thread per call, as the real one.
void fake_invoke(const std::shared_ptr<const bridge::AppState>&, bridge::PageCall call,
                 bridge::AnswerFn answer) {
  std::thread([call = std::move(call), answer = std::move(answer)] {
    const json args = json::parse(call.args_json, nullptr, false);
    if (call.command == "list_games") {
      answer({true, R"({"games":[{"id":"ostrel","name":"Ostrel"},{"id":"bava","name":"Bava"}]})"});
    } else if (call.command == "echo") {
      answer({true, json{{"args", args}, {"bytes", call.bytes_payload}}.dump()});
    } else if (call.command == "hold") {
      std::unique_lock lock(held.mutex);
      const bool released = held.changed.wait_for(lock, launcher::app::testing::sign_limit,
                                                  [] { return held.released; });
      lock.unlock();
      answer({true, released ? R"("released")" : R"("never released")"});
    } else if (call.command == "release") {
      {
        std::lock_guard lock(held.mutex);
        held.released = true;
      }
      held.changed.notify_all();
      answer({true, "true"});
    } else if (call.command == "fail") {
      answer({false, R"({"error":"NotImplemented","details":{"command":"fail"}})"});
    } else if (call.command == "emit") {
      // Events from another thread, interleaved with this call's own answer.
      const int count = args.value("count", 1);
      for (int i = 0; i < count; ++i) {
        forwarder_emit("core-event", json{{"sequence", i}}.dump());
      }
      answer({true, std::to_string(count)});
    } else {
      answer({false, json("Command " + call.command + " not found").dump()});
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto has = [&](std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  };
  std::filesystem::path root;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--root") root = args[i + 1];
  }
  spdlog::set_pattern("[%l] %v");
  std::error_code ec;
  std::filesystem::create_directories(root, ec);  // as the window role finds it

  shell::BridgeHooks hooks;
  if (has("--real-bridge")) hooks = shell::command_bridge_hooks();
  if (!hooks.invoke) hooks.invoke = fake_invoke;
  if (!hooks.start_forwarder)
    hooks.start_forwarder = [](std::shared_ptr<launcher::client::OwnerSession>, bridge::EmitFn emit,
                               std::function<void()>) -> std::unique_ptr<bridge::EventForwarder> {
      forwarder_emit = std::move(emit);
      return nullptr;
    };
  shell::GtkShell::Options options;
  const bool report_paint = has("--report-paint");
  options.on_view = [report_paint](WebKitWebView* view) {
    page_view = view;
    if (report_paint) {
      g_signal_connect(
          view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
            if (event != WEBKIT_LOAD_FINISHED) return;
            webkit_web_view_call_async_javascript_function(
                v,
                "await new Promise(r => requestAnimationFrame(() => "
                "requestAnimationFrame(r))); return true;",
                -1, nullptr, nullptr, nullptr, nullptr,
                [](GObject*, GAsyncResult*, gpointer) {
                  const std::string line = "painted\n";
                  [[maybe_unused]] auto n = ::write(answer_fd, line.data(), line.size());
                },
                nullptr);
          }),
          nullptr);
    }
    GIOChannel* channel = g_io_channel_unix_new(control_fd);
    g_io_add_watch(channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_control, nullptr);
    g_io_channel_unref(channel);
  };
  options.on_tray = [](const shell::TrayFlags& flags) { tray_flags = &flags; };
  shell::GtkShell shell(hooks, options);

  if (has("--single-window")) {
    switch (shell.claim_single_window(root, has("--handed-over"))) {
      case WindowShell::Claim::leave:
        return 0;
      case WindowShell::Claim::no_lock:
      case WindowShell::Claim::held:
        break;
    }
  }
  std::shared_ptr<launcher::client::OwnerSession> session;
  if (has("--session")) {
    auto connected = launcher::app::testing::connect_session(root);
    if (!connected) {
      spdlog::error("no owner session: {}", connected.error().message());
      return 3;
    }
    session = *connected;
  }
  auto state = std::make_shared<bridge::AppState>();
  state->session = session;
  const auto context = launcher::app::app_context();
  return shell.run(context, std::move(state), session, root, has("--smoke-test"));
}
