/*
 * Hosts the launcher's page in a GTK window with a WebKit view. The page is served from the app
 * scheme out of the page assets, and news images come from the asset scheme under the user data
 * directory. The page's messages arrive through one script message handler: window and
 * event-listen commands are answered in place, and every other command goes to the invoke hook.
 * Those answers, and events from the forwarder, come back to the main thread through the main
 * queue, and an event reaches the page only after it listened for it. The window's placement is
 * restored at start on X11, recorded once move and resize events settle, flushed by a background
 * thread and flushed again after the loop. claim_single_window may start a poller before run,
 * which then blocks in the GTK loop.
 */
#include "shell/gtk_shell.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app_context.hpp"
#include "bridge/event_forwarder.hpp"
#include "platform/user_data_dir.hpp"
#include "shell/main_queue.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_policy.hpp"
#include "shell/tray.hpp"
#include "shell/window_icon.hpp"
#include "window/asset_path.hpp"
#include "window/links.hpp"
#include "window/placement_store.hpp"

namespace launcher::app::shell {
namespace {

// The name must match the detail in the "script-message-with-reply-received::ostrel_ipc" signal
// that build_view connects.
constexpr const char* message_handler = "ostrel_ipc";
constexpr const char* start_page = "app://localhost/";
constexpr const char* placement_file = "window-state.json";

using json = nlohmann::ordered_json;

// value_json must already be JSON text. For example, envelope(true, "null") gives
// {"ok":true,"value":null}, and a failure puts the value under "error".
std::string envelope(bool ok, const std::string& value_json) {
  return ok ? R"({"ok":true,"value":)" + value_json + "}"
            : R"({"ok":false,"error":)" + value_json + "}";
}

// Quotes and escapes text into a JSON string literal, so a"b becomes "a\"b". It is used for error
// values and for event names put into scripts.
std::string json_string(std::string_view text) {
  return json(std::string(text)).dump();
}

// The caller owns the returned stream. The stream keeps its own reference to the copied bytes, so
// dropping data here leaves them alive.
GInputStream* stream_of(const std::string& bytes) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  return stream;
}

void finish_not_found(WebKitURISchemeRequest* request, const std::string& why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_with(WebKitURISchemeRequest* request, std::string bytes, std::string_view type,
                 bool with_policy) {
  const auto size = static_cast<gint64>(bytes.size());
  GInputStream* stream = stream_of(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (with_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(content_security_policy).c_str());
  }
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "app://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Turns on one of the engine's features by its name; an engine that does not have it is left as
// it is.
void enable_engine_feature(WebKitSettings* settings, std::string_view identifier) {
  // Scans the engine's whole feature list by identifier and enables each match; with no match
  // nothing changes.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

// The shell's state is shared through enable_shared_from_this so that the forwarder's emit
// callback can hold a weak pointer. Members are destroyed in reverse order, so the jthreads below,
// which request stop and join, end before the store and flags they use.
struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
  BridgeHooks hooks;
  Options options;
  // Shared so that callbacks running on other threads can keep posting to it by value.
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  TrayFlags flags;
  window::PlacementStore store;
  files::UniqueFd window_lock;
  // Set once the window is first shown. The show-request poller reads it from its own thread,
  // hence atomic.
  std::atomic<bool> ready{false};

  // Points at the context given to GtkShell::run, which must outlive the loop.
  const AppContext* context = nullptr;
  std::shared_ptr<const bridge::AppState> state;
  std::shared_ptr<client::OwnerSession> session;
  std::optional<std::filesystem::path> image_root;  // the default data root, for news images

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Tray> tray;
  // Holds the events the current document subscribed to. It is cleared when a new load commits,
  // and emit drops every event not in it.
  std::set<std::string> listened;
  bool x11 = false;
  // The tray hid the window. Only such a window comes back when no host shows the icon any more:
  // one minimised, or behind others, stays where the player left it.
  bool hidden_to_tray = false;
  // A value of 0 means no record is pending; GLib source ids are never 0.
  unsigned settle_timer = 0;
  // Starts at 0 so that the first configure event always reports a size.
  int last_width = 0;
  int last_height = 0;
  // quit stores it, and the destroy handler quits again with the stored value, so a code chosen
  // before the window went is kept.
  int exit_code = 0;
  std::unique_ptr<bridge::EventForwarder> forwarder;
  std::jthread flusher;
  std::jthread tray_reader;
  std::unique_ptr<window::ShowRequestPoller> poller;  // last: its thread reads `ready`

  // ---- main thread from here on ----

  void quit(int code) {
    // Outside the loop (level 0) only the code is stored. This happens when destroying the window
    // after gtk_main fires the destroy handler.
    exit_code = code;
    if (gtk_main_level() > 0) gtk_main_quit();  // the window also goes after the loop ended
  }

  void show_window() {
    // After destroy, window is null and showing does nothing.
    if (!window) return;
    hidden_to_tray = false;
    // Deiconify restores a minimised window, show maps a hidden one and present raises it,
    // covering both ways it may have left the screen.
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  void hide_to_tray() {
    hidden_to_tray = true;
    gtk_widget_hide(window);
  }

  // Converts logical to device pixels; it is 1 once the window is gone.
  int scale() const { return window ? gtk_widget_get_scale_factor(window) : 1; }

  void emit(const std::string& event, const std::string& payload_json) {
    // The event is dropped while there is no view or the page has not listened for it.
    if (!view || !listened.contains(event)) return;
    // The sink is looked up under a global symbol, with a no-op fallback so a page without one
    // does not throw. payload_json is inserted raw and must be JSON. For example,
    // ("window-resized", {"width":2560,"height":1440}) becomes the sink called with those two
    // arguments.
    const std::string script = "(globalThis[Symbol.for('ostrel.shell.event-sink')]||(()=>{}))(" +
                               json_string(event) + "," + payload_json + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // ---- placement ----

  void restore(const window::Placement& placement) {
    GdkDisplay* display = gtk_widget_get_display(window);
    std::vector<window::WorkArea> areas;
    // Work areas are gathered in device pixels to match the saved placement. A monitor at logical
    // x 1920 with scale 2 gives x 3840.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_workarea(monitor, &r);
      const int s = gdk_monitor_get_scale_factor(monitor);
      areas.push_back({r.x * s, r.y * s, static_cast<std::uint32_t>(r.width * s),
                       static_cast<std::uint32_t>(r.height * s)});
    }
    // If screen_for finds no work area for the placement, the window keeps its default size and
    // position.
    if (!window::screen_for(placement, areas)) {
      spdlog::info("the window's saved position is off every screen; opening it as usual");
      return;
    }
    const int s = scale();
    // A saved 2560x1440 at scale 2 becomes a move and resize to 1280x720 logical pixels.
    // Maximising comes last, on top of the restored geometry.
    gtk_window_move(GTK_WINDOW(window), placement.x / s, placement.y / s);
    gtk_window_resize(GTK_WINDOW(window), static_cast<int>(placement.width) / s,
                      static_cast<int>(placement.height) / s);
    if (placement.maximized) gtk_window_maximize(GTK_WINDOW(window));
  }

  // A window manager moves and resizes a window in several steps (a maximise may first move it to
  // the corner and only then report the new state): the look is taken once the events settle.
  void record_when_settled() {
    // Each event cancels the pending timer and starts a new one, so only the last event counts.
    // With a settle of 200 ms and events at 0, 50 and 120 ms, one record is taken at 320 ms.
    if (settle_timer) g_source_remove(settle_timer);
    settle_timer = g_timeout_add(
        static_cast<guint>(options.timings.placement_settle.count()),
        +[](gpointer self) -> gboolean {
          auto* impl = static_cast<Impl*>(self);
          // The id is cleared before recording so that record_now does not remove a source that
          // returning G_SOURCE_REMOVE already ends.
          impl->settle_timer = 0;
          impl->record();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void record_now() {
    // Without a pending timer there is nothing unrecorded to take.
    if (!settle_timer) return;
    g_source_remove(settle_timer);
    settle_timer = 0;
    record();
  }

  void record() {
    if (!x11 || !window) return;  // elsewhere the position cannot be known
    window::WindowLook look;
    if (GdkWindow* gdk = gtk_widget_get_window(window)) {
      look.minimised = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    // Mapped, not merely marked visible: before the manager has placed the window its position
    // is not yet where it will be shown.
    look.visible = gtk_widget_get_mapped(window) != FALSE;
    look.maximized = gtk_window_is_maximized(GTK_WINDOW(window)) != FALSE;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    const int s = scale();
    // Stored in device pixels, which restore divides back: 1280 logical wide at scale 2 is saved
    // as 2560. The maximised state travels in look.maximized, not in the geometry.
    look.geometry = window::Placement{x * s, y * s, static_cast<std::uint32_t>(w * s),
                                      static_cast<std::uint32_t>(h * s), false};
    store.record(look);
  }

  // ---- page calls ----

  void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    // The answer text is parsed into a value of the page's own script context; text that is not
    // JSON becomes an error reply.
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    if (value) {
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, "the window's answer is not JSON");
    }
  }

  // The seven window commands the page may call, for "main" only, and event subscriptions.
  std::pair<bool, std::string> framework_call(const std::string& cmd, const json& args) {
    // A missing or non-string label becomes empty, which fails the "main" check below.
    const std::string label =
        args.is_object() && args.contains("label") && args["label"].is_string()
            ? args["label"].get<std::string>()
            : "";
    if (cmd == "plugin:event|listen") {
      static const std::set<std::string> events = {"core-event", "core-snapshot", "window-resized"};
      const auto event = args.is_object() && args.contains("event") && args["event"].is_string()
                             ? args["event"].get<std::string>()
                             : "";
      // Only these three events may be listened for. The answer value is the handler from args, or
      // null when none is given.
      if (!events.contains(event)) return {false, json_string(cmd + " not allowed for " + event)};
      listened.insert(event);
      const json handler = args.is_object() && args.contains("handler") ? args["handler"] : json();
      return {true, handler.dump()};
    }
    static const std::set<std::string> window_commands = {
        "plugin:window|close",           "plugin:window|minimize",
        "plugin:window|toggle_maximize", "plugin:window|is_maximized",
        "plugin:window|start_dragging",  "plugin:window|internal_toggle_maximize"};
    // Unknown commands are refused before the label is checked, so their error does not mention
    // the window.
    if (!window_commands.contains(cmd)) return {false, json_string(cmd + " not allowed")};
    if (label != "main") return {false, json_string(cmd + " not allowed on window " + label)};
    GtkWindow* w = GTK_WINDOW(window);
    if (cmd == "plugin:window|close") {
      // A synthetic delete event goes through the same delete-event handler as a window-manager
      // close, so the tray setting decides between hiding and closing. The extra reference
      // balances the one gdk_event_free drops on event->any.window.
      GdkEvent* event = gdk_event_new(GDK_DELETE);
      event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
      event->any.send_event = TRUE;
      gtk_main_do_event(event);
      gdk_event_free(event);
    } else if (cmd == "plugin:window|minimize") {
      gtk_window_iconify(w);
    } else if (cmd == "plugin:window|is_maximized") {
      // The value is bare JSON: true or false.
      return {true, gtk_window_is_maximized(w) ? "true" : "false"};
    } else if (cmd == "plugin:window|start_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
      int x = 0, y = 0;
      // The drag starts from the pointer's root position with button 1.
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    } else if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    // Every command but is_maximized answers null.
    return {true, "null"};
  }

  void on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Only the launcher's own page may call: the handler does not name the sending frame.
    const char* uri = webkit_web_view_get_uri(view);
    // The sending frame is not known, so the view's current URI stands in. Calls are refused when
    // it is missing, is not an app URL or is an about: page.
    if (!uri || !window::is_app_url(uri) || std::string_view(uri).starts_with("about:")) {
      webkit_script_message_reply_return_error_message(reply, "not the launcher's page");
      return;
    }
    char* text = jsc_value_to_json(message, 0);
    // Parsing does not throw: bad or missing text yields a discarded value, which fails the object
    // check below.
    json parsed = json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed page call");
      return;
    }
    JSCContext* context = jsc_value_get_context(message);
    const std::string cmd = parsed["cmd"].get<std::string>();
    // A missing or null args becomes an empty object; any other non-object args is passed on as it
    // is.
    json args = parsed.contains("args") ? parsed["args"] : json::object();
    if (args.is_null()) args = json::object();
    if (cmd.starts_with("plugin:")) {
      auto [ok, value] = framework_call(cmd, args);
      answer(reply, context, envelope(ok, value));
      return;
    }
    bridge::PageCall call;
    call.command = cmd;
    call.args_json = args.dump();
    // Only a boolean true under "bytes" marks a bytes payload.
    call.bytes_payload =
        parsed.contains("bytes") && parsed["bytes"].is_boolean() && parsed["bytes"].get<bool>();
    // The reply and the context are kept alive for an answer that may come later from another
    // thread. done posts the answer to the main queue, where the two references are released after
    // answering.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto done = [queue = queue, reply, context, self = this](bridge::PageAnswer result) {
      queue->post([reply, context, self, result = std::move(result)] {
        self->answer(reply, context, envelope(result.resolved, result.json));
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
    if (!hooks.invoke) {
      // With no invoke hook every command fails at once, still through the queue, so the
      // references are released the same way.
      done({false, json_string("Command " + cmd + " not found")});
      return;
    }
    hooks.invoke(state, std::move(call), std::move(done));
  }

  // ---- schemes ----

  void serve_app(WebKitURISchemeRequest* request) {
    // A path no asset resolves to ends as a not-found error. Only HTML pages get the content
    // security policy.
    auto asset = resolve_asset(webkit_uri_scheme_request_get_path(request));
    if (!asset) return finish_not_found(request, "no such page file");
    const auto type = content_type(asset->key);
    finish_with(request, std::move(asset->bytes), type, type == "text/html");
  }

  void serve_image(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::filesystem::path> image;
    // Without a user data directory or a request path no image is served. news_image_path gives
    // nothing for paths outside the image scope.
    if (image_root && path) image = window::news_image_path(path, *image_root);
    if (!image) return finish_not_found(request, "outside the asset scope");
    auto bytes = window::read_news_image(*image_root, *image);
    if (!bytes) return finish_not_found(request, bytes.error().message());
    gboolean uncertain = FALSE;
    // The type is guessed from the bytes alone, with no file name, and falls back to
    // application/octet-stream.
    char* type = g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(bytes->data()),
                                      bytes->size(), &uncertain);
    char* mime = g_content_type_get_mime_type(type);
    const std::string mime_text = mime ? mime : "application/octet-stream";
    g_free(type);
    g_free(mime);
    finish_with(request, std::move(*bytes), mime_text, false);
  }

  // ---- set-up ----

  WebKitWebView* build_view() {
    // The view gets a web context of its own, so these scheme handlers serve only this view and
    // call back into this Impl.
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(
        context, std::string(window::app_scheme).c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_app(r); },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        context, "asset",
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_image(r); },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Both schemes are marked secure and CORS-enabled, matching the Access-Control-Allow-Origin
    // header finish_with sends.
    for (const char* scheme : {"app", "asset"}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler,
                                                                           nullptr);
    // Returning TRUE tells WebKit the handler owns the reply, which on_message answers now or
    // later through the queue.
    g_signal_connect(content, "script-message-with-reply-received::ostrel_ipc",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->on_message(value, reply);
                       return TRUE;
                     }),
                     this);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    // The view holds the context and content manager through its construct properties, so this
    // function's references can go.
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Scripted new windows reach the new-window guard, which refuses them all.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // Each frame composites only the parts of the view that changed since the last one, not the
    // whole view: the home screen's scene moves for as long as the window is shown, and where GL
    // runs in software (no GPU) a whole-view composite costs several milliseconds of every core
    // each frame. The engine leaves this off by default.
    constexpr std::string_view partial_compositing = "UseDamagingInformationForCompositing";
    enable_engine_feature(settings, partial_compositing);

    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                       // Other decision types, such as responses, return FALSE and get WebKit's
                       // default handling.
                       if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                           type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                         return FALSE;
                       }
                       auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                       WebKitNavigationAction* action =
                           webkit_navigation_policy_decision_get_navigation_action(nav);
                       const char* uri =
                           webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       const std::string url = uri ? uri : "";
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                         // Only app URLs load inside the view. Every other navigation is refused
                         // here after it may have been opened outside.
                         if (window::is_app_url(url)) {
                           webkit_policy_decision_use(decision);
                           return TRUE;
                         }
                         // A navigation aimed at a named frame is no link the player followed
                         // out of the window; it is refused without opening anything.
                         const char* frame = webkit_navigation_action_get_frame_name(action);
                         if (!frame || !*frame) window::open_outside(url);
                       } else {
                         window::open_outside(url);
                       }
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }),
                     nullptr);
    // A script's window.open: the address may open outside, but no second view is ever made.
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer) -> GtkWidget* {
          const char* uri =
              webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          window::open_outside(uri ? uri : "");
          return nullptr;
        }),
        nullptr);
    // Clearing at commit means events for the old page stop before the new one subscribes.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       // A new document has subscribed to nothing yet.
                       if (event == WEBKIT_LOAD_COMMITTED)
                         static_cast<Impl*>(self)->listened.clear();
                     }),
                     this);
    return view;
  }

  void build_window() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const auto& entry = context->window;
    gtk_window_set_title(GTK_WINDOW(window), std::string(entry.title).c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), entry.decorations);
    // The default size applies only when no placement is restored afterwards. The minimum size
    // comes from the geometry hints.
    gtk_window_set_default_size(GTK_WINDOW(window), entry.width, entry.height);
    GdkGeometry hints{};
    hints.min_width = entry.min_width;
    hints.min_height = entry.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    GdkPixbuf* icon = new_icon_pixbuf();
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    // The window keeps its own reference to the icon.
    g_object_unref(icon);

    view = build_view();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // on_view sees the view before the first page load starts.
    if (options.on_view) options.on_view(view);
    webkit_web_view_load_uri(view, start_page);
  }

  void watch_window() {
    g_signal_connect(window, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer self) -> gboolean {
                       auto* impl = static_cast<Impl*>(self);
                       impl->record_when_settled();
                       impl->report_size();
                       // Returning FALSE lets GTK go on handling the event.
                       return FALSE;
                     }),
                     this);
    g_signal_connect(
        window, "window-state-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
          auto* impl = static_cast<Impl*>(self);
          const bool minimised = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
          // A minimise turns into a hide to the tray only while the tray setting says to hide.
          if (minimised && impl->flags.hides()) impl->hide_to_tray();
          impl->record_when_settled();
          return FALSE;
        }),
        this);
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* impl = static_cast<Impl*>(self);
                       if (!impl->flags.hides()) {
                         impl->record_now();  // the window goes: its last look counts
                         // FALSE lets GTK destroy the window, which fires the destroy handler and
                         // ends the loop.
                         return FALSE;
                       }
                       impl->hide_to_tray();
                       // TRUE stops the destroy, so the loop keeps running with the window hidden.
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       // The pointers are cleared so that show_window, record, set_windows_visible
                       // and the final destroy see the window as gone.
                       impl->window = nullptr;
                       impl->view = nullptr;
                       impl->quit(impl->exit_code);
                     }),
                     this);
  }

  void report_size() {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    // Configure events that do not change the size report nothing, so the page hears only real
    // resizes.
    if (w == last_width && h == last_height) return;
    last_width = w;
    last_height = h;
    const int s = scale();
    emit("window-resized", json{{"width", w * s}, {"height", h * s}}.dump());
  }

  int run(const std::filesystem::path& data_root, bool smoke_test) {
    // X11 is preferred where available, since placement is restored and recorded only there.
    gdk_set_allowed_backends("x11,*");
    // Without a display the role ends with code 1 before any window or thread exists.
    if (!gtk_init_check(nullptr, nullptr)) {
      spdlog::error("cannot open the display; the window needs a graphical session");
      return 1;
    }
#ifdef GDK_WINDOWING_X11
    // Without X11 support compiled in, x11 stays false and placement is neither restored nor
    // recorded.
    x11 = GDK_IS_X11_DISPLAY(gdk_display_get_default());
#endif
    spdlog::info("application initialised successfully");
    if (auto base = platform::user_data_dir()) image_root = *base / image_scope_dir;

    const auto placement_path = data_root / placement_file;
    const auto placement = window::load_placement(placement_path);
    build_window();
    // The placement is restored before the first show, so the window appears where it was left.
    if (placement && x11) restore(*placement);
    gtk_widget_show_all(window);
    ready = true;

    // The store starts from the loaded placement, after the restore.
    store.init(placement_path, placement);
    watch_window();
    flusher = std::jthread([this, period = options.timings.placement_flush](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      for (;;) {
        // The predicate is never true, so each wait ends only after the period or at a stop
        // request. A period of 5 s flushes the placement every 5 s until the jthread is stopped at
        // destruction.
        wake.wait_for(lock, stop, period, [] { return false; });
        if (stop.stop_requested()) return;
        store.flush();
      }
    });

    // The tray's quit exits with 0. host_gone brings back only a window the tray had hidden.
    tray = Tray::install(std::string(context->identity.product_name), flags,
                         {.open = [this] { show_window(); },
                          .quit = [this] { quit(0); },
                          .host_gone =
                              [this] {
                                if (hidden_to_tray) show_window();
                              }});
    if (options.on_tray) options.on_tray(flags);
    if (session) {
      // The tray setting is read on its own thread, and only when there is an owner session.
      tray_reader = std::jthread([session = session, this] { read_tray_setting(*session, flags); });
    }
    if (hooks.start_forwarder) {
      // The forwarder may outlive the loop: it holds the shell's state, not a bare pointer.
      std::weak_ptr<Impl> weak = weak_from_this();
      // Events are posted to the main queue and emitted there only while the Impl still exists.
      // The tray callback rereads the setting on whichever thread calls it.
      forwarder = hooks.start_forwarder(
          session,
          [queue = queue, weak](std::string event, std::string payload) {
            queue->post([weak, event = std::move(event), payload = std::move(payload)] {
              if (auto self = weak.lock()) self->emit(event, payload);
            });
          },
          [session = session, weak] {
            auto self = weak.lock();
            if (self && session) read_tray_setting(*session, self->flags);
          });
    }
    if (smoke_test) {
      spdlog::info("Smoke test mode detected; closing app window and exiting cleanly");
      // The smoke test closes the loop with code 0 after the smoke_exit delay.
      g_timeout_add(
          static_cast<guint>(options.timings.smoke_exit.count()),
          +[](gpointer self) -> gboolean {
            static_cast<Impl*>(self)->quit(0);
            return G_SOURCE_REMOVE;
          },
          this);
    }
    gtk_main();
    // After the loop a pending look is recorded and written before the queue closes. Destroying a
    // window still present then fires the destroy handler, which only stores exit_code because the
    // loop level is 0.
    record_now();
    store.flush();
    queue->close();
    tray.reset();
    if (window) gtk_widget_destroy(window);
    return exit_code;
  }
};

// The Impl is shared so that weak pointers from the forwarder's callbacks can see when it is gone.
GtkShell::GtkShell(BridgeHooks hooks, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->hooks = std::move(hooks);
  impl_->options = std::move(options);
}

GtkShell::~GtkShell() = default;

WindowShell::Claim GtkShell::claim_single_window(const std::filesystem::path& data_root,
                                                 bool handed_over) {
  // There are three outcomes. unlocked runs without a lock or poller, exit tells the caller to
  // leave, and held keeps the lock descriptor and starts the show-request poller.
  auto claim = window::claim(data_root, handed_over, impl_->options.timings.single_window);
  switch (claim.kind) {
    case window::WindowClaim::Kind::unlocked:
      return Claim::no_lock;
    case window::WindowClaim::Kind::exit:
      return Claim::leave;
    case window::WindowClaim::Kind::held:
      break;
  }
  impl_->window_lock = std::move(claim.lock);
  // The poller's show requests are posted to the main queue and are gated by ready. It captures
  // the bare Impl pointer, so the Impl must outlive the poller, which is its last member.
  impl_->poller = std::make_unique<window::ShowRequestPoller>(
      data_root, [impl = impl_.get()] { return impl->ready.load(); },
      [impl = impl_.get()] { impl->queue->post([impl] { impl->show_window(); }); },
      impl_->options.timings.single_window);
  return Claim::held;
}

int GtkShell::run(const AppContext& context, std::shared_ptr<const bridge::AppState> state,
                  std::shared_ptr<client::OwnerSession> session,
                  const std::filesystem::path& data_root, bool smoke_test) {
  impl_->context = &context;
  impl_->state = std::move(state);
  impl_->session = std::move(session);
  // Blocks in the GTK loop until the window closes or quit is called, and answers the stored exit
  // code.
  return impl_->run(data_root, smoke_test);
}

void GtkShell::set_windows_visible(bool visible) {
  // The change is posted to the main queue, so any thread may call it. A hide here does not set
  // hidden_to_tray, so host_gone does not bring that window back.
  impl_->queue->post([impl = impl_.get(), visible] {
    if (!impl->window) return;
    if (visible) {
      impl->show_window();
    } else {
      gtk_widget_hide(impl->window);
    }
  });
}

void GtkShell::flush_placement() {
  // Unlike the other entry points, this runs store.flush on the caller's own thread.
  impl_->store.flush();
}

}  // namespace launcher::app::shell
