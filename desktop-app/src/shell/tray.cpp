#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>

#include "api/settings.hpp"
#include "client/session.hpp"
#include "shell/window_icon.hpp"

namespace launcher::app::shell {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* host_property = "IsStatusNotifierHostRegistered";
constexpr const char* icon_name = "ostrel-launcher-tray";

// A fresh directory of this user only, removed with its icon when the tray goes.
std::filesystem::path make_private_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base = runtime && *runtime ? runtime : g_get_tmp_dir();
  std::string pattern = (base / "ostrel-launcher-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

}  // namespace

struct Tray::Parts {
  TrayFlags* flags = nullptr;
  Actions actions;
  std::filesystem::path icon_dir;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  unsigned watch = 0;
  GDBusProxy* watcher = nullptr;
  GCancellable* cancel = nullptr;

  void set_shown(bool shown) {
    const bool was = flags->tray_shown.exchange(shown);
    if (was && !shown && actions.host_gone) actions.host_gone();
  }

  void read_host_property() {
    if (!watcher) return set_shown(false);
    GVariant* value = g_dbus_proxy_get_cached_property(watcher, host_property);
    const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                            g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    set_shown(registered);
  }

  // The watcher's property, asked again: its change signals are not always accompanied by a
  // properties-changed notification.
  void refresh_host_property() {
    if (!watcher) return;
    g_dbus_proxy_call(
        watcher, "org.freedesktop.DBus.Properties.Get",
        g_variant_new("(ss)", watcher_name, host_property), G_DBUS_CALL_FLAGS_NONE, -1, cancel,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
          if (!reply) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            if (!cancelled) static_cast<Parts*>(self)->set_shown(false);
            return;
          }
          GVariant* inner = nullptr;
          g_variant_get(reply, "(v)", &inner);
          const bool registered = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
                                  g_variant_get_boolean(inner);
          if (inner) g_variant_unref(inner);
          g_variant_unref(reply);
          static_cast<Parts*>(self)->set_shown(registered);
        },
        this);
  }

  ~Parts() {
    if (cancel) {
      g_cancellable_cancel(cancel);
      g_object_unref(cancel);
    }
    if (watch) g_bus_unwatch_name(watch);
    if (watcher) g_object_unref(watcher);
    if (indicator) g_object_unref(indicator);
    if (!icon_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir, ec);
    }
  }
};

void read_tray_setting(client::OwnerSession& session, TrayFlags& flags) {
  auto settings = session.invoke_once<api::GetSettingsResponse>("get_settings", std::nullopt,
                                                                nlohmann::ordered_json::object());
  if (!settings) {
    spdlog::warn("could not read the tray setting: {}", settings.error().message());
    return;
  }
  flags.keep_in_tray = settings->tray_on_close;
}

std::unique_ptr<Tray> Tray::install(const std::string& product_name, TrayFlags& flags,
                                    Actions actions) {
  auto parts = std::make_unique<Parts>();
  parts->flags = &flags;
  parts->actions = std::move(actions);
  parts->icon_dir = make_private_dir();
  if (parts->icon_dir.empty() ||
      !write_icon_png(parts->icon_dir / (std::string(icon_name) + ".png"))) {
    spdlog::warn("no tray icon, so the window will not hide to the tray: {}",
                 "the tray image could not be written");
    return nullptr;
  }
  parts->cancel = g_cancellable_new();

  GtkWidget* menu = gtk_menu_new();
  const std::string open_text = "Open " + product_name;
  const std::string quit_text = "Quit " + product_name;
  GtkWidget* open = gtk_menu_item_new_with_label(open_text.c_str());
  GtkWidget* separator = gtk_separator_menu_item_new();
  GtkWidget* quit = gtk_menu_item_new_with_label(quit_text.c_str());
  gtk_widget_set_name(open, "tray-open");
  gtk_widget_set_name(quit, "tray-quit");
  for (GtkWidget* item : {open, separator, quit}) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  Parts* raw = parts.get();
  g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                     auto* p = static_cast<Parts*>(self);
                     if (p->actions.open) p->actions.open();
                   }),
                   raw);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                     auto* p = static_cast<Parts*>(self);
                     p->flags->quitting = true;
                     if (p->actions.quit) p->actions.quit();
                   }),
                   raw);

  parts->indicator = app_indicator_new_with_path(
      "main", icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, parts->icon_dir.c_str());
  // Without a StatusNotifier host the icon is shown nowhere: no legacy status icon stands in for
  // it (the window then closes instead of hiding), and the library's timer that would make one
  // crashed the window under a plain X server.
  if (parts->indicator) APP_INDICATOR_GET_CLASS(parts->indicator)->fallback = nullptr;
  if (!parts->indicator) {
    spdlog::warn("no tray icon, so the window will not hide to the tray: {}",
                 "the indicator could not be made");
    return nullptr;
  }
  app_indicator_set_title(parts->indicator, product_name.c_str());
  app_indicator_set_menu(parts->indicator, GTK_MENU(menu));
  app_indicator_set_status(parts->indicator, APP_INDICATOR_STATUS_ACTIVE);

  // The icon is seen only while a host is registered with the watcher.
  parts->watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection* connection, const char*, const char* owner, gpointer self) {
        auto* p = static_cast<Parts*>(self);
        if (p->watcher) g_object_unref(p->watcher);
        p->watcher = g_dbus_proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, owner,
                                           watcher_path, watcher_name, p->cancel, nullptr);
        if (!p->watcher) return p->set_shown(false);
        g_signal_connect(p->watcher, "g-properties-changed",
                         G_CALLBACK(+[](GDBusProxy*, GVariant*, char**, gpointer s) {
                           static_cast<Parts*>(s)->read_host_property();
                         }),
                         p);
        g_signal_connect(p->watcher, "g-signal",
                         G_CALLBACK(+[](GDBusProxy*, char*, char*, GVariant*, gpointer s) {
                           static_cast<Parts*>(s)->refresh_host_property();
                         }),
                         p);
        p->read_host_property();
        p->refresh_host_property();
      },
      [](GDBusConnection*, const char*, gpointer self) {
        auto* p = static_cast<Parts*>(self);
        if (p->watcher) {
          g_object_unref(p->watcher);
          p->watcher = nullptr;
        }
        p->set_shown(false);
      },
      raw, nullptr);
  return std::make_unique<Tray>(std::move(parts));
}

Tray::Tray(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Tray::~Tray() = default;

}  // namespace launcher::app::shell
