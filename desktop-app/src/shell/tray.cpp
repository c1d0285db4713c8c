/*
 * Puts a tray icon on the session bus as a StatusNotifierItem object plus a dbusmenu menu under a
 * per-process name, and keeps `TrayFlags::tray_shown` true only while a watcher has taken the item
 * and reports a host. `install` exports the menu and the item, then asks for the name. Owning the
 * name starts a watch on the watcher, and each watcher that appears gets its own signal
 * subscriptions, a registration call and a host query, whose answers feed `update_shown`. All of
 * this state lives in one heap `Parts`, passed as user data to every callback. Destroying it
 * cancels pending calls and unexports in a fixed order.
 */
#include "shell/tray.hpp"

#include <gio/gio.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "api/settings.hpp"
#include "client/session.hpp"
#include "shell/tray_menu.hpp"
#include "shell/window_icon.hpp"

namespace launcher::app::shell {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* host_property = "IsStatusNotifierHostRegistered";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
// Hosts and watchers look for the item at this path under the registered name.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* tray_id = "main";
// A warning format with one placeholder for the reason the icon is missing.
constexpr const char* no_tray = "no tray icon, so the window will not hide to the tray: {}";

// Introspection data for the item object. The vtable below answers the methods and properties
// listed here, and a property not listed is never asked of it.
constexpr const char* item_xml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg type="i" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
</node>)xml";

using Variant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// The default window icon as one a(iiay) entry: its pixels' bytes in the order A, R, G, B.
GVariant* icon_pixmap() {
  // Reorders each four-byte pixel, so R,G,B,A = 10,20,30,255 becomes 255,10,20,30. The loop
  // assumes the icon holds whole four-byte pixels.
  const auto& rgba = default_window_icon();
  std::vector<guint8> argb(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  // GLib copies the elements into the new value, which matters because `argb` is destroyed when
  // this function returns.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  // "@ay" takes the floating byte array into the entry, so no separate unref is needed.
  g_variant_builder_add(&pixmaps, "(ii@ay)", icon_size, icon_size, bytes);
  return g_variant_builder_end(&pixmaps);
}

// The reply of an asynchronous call; an empty one with `cancelled` set when the call was
// cancelled (its owner may be gone: nothing else may be touched then), or with `error` set.
struct Reply {
  Variant value{nullptr, &g_variant_unref};
  bool cancelled = false;
  std::string error;
};

// On failure the value stays null and `error` holds GLib's message. A cancelled call is reported
// separately so callbacks can return before touching their owner.
Reply finish_call(GObject* source, GAsyncResult* result) {
  Reply reply;
  GError* error = nullptr;
  reply.value.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
  if (error) {
    reply.cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    reply.error = error->message;
    g_error_free(error);
  }
  return reply;
}

}  // namespace

struct Tray::Parts {
  // Points at flags owned by the caller, which must outlive the tray.
  TrayFlags* flags = nullptr;
  Actions actions;
  std::string product_name;
  std::string bus_name;
  GDBusConnection* bus = nullptr;
  // A registration id of 0 means the item object is not exported.
  unsigned item_registration = 0;
  std::unique_ptr<TrayMenu> menu;
  // The ids of the name ownership and of the watch on the watcher's name; 0 means none is active.
  unsigned owning = 0;
  unsigned watching = 0;

  // The watcher of the moment: its calls are cancelled and its signals dropped when it goes.
  GCancellable* watcher_calls = nullptr;
  std::string watcher_owner;
  unsigned host_signals = 0;
  unsigned property_signals = 0;
  bool registered = false;  // the watcher took the item
  bool host = false;        // the watcher says a host is registered

  // `exchange` returns the old value, so `host_gone` fires only on a true-to-false change. Hiding
  // the icon twice, or going from false to false, calls nothing.
  void set_shown(bool shown) {
    const bool was = flags->tray_shown.exchange(shown);
    if (was && !shown && actions.host_gone) actions.host_gone();
  }

  void update_shown() { set_shown(registered && host); }

  // Returns a new floating value, or nullptr for a name the item lacks, which the getter turns
  // into an UnknownProperty error. The tooltip carries no icon and uses the product name as its
  // title.
  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(tray_id);
    if (name == "Title") return g_variant_new_string(product_name.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           product_name.c_str(), "");
    }
    if (name == "IconName") return g_variant_new_string("");
    if (name == "IconPixmap") return icon_pixmap();
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(menu_path);
    return nullptr;
  }

  // ---- the watcher ----

  void call_watcher(const char* interface, const char* method, GVariant* parameters,
                    const GVariantType* reply_type, GAsyncReadyCallback done) {
    // Calls go to the watcher's current unique owner rather than the well-known name, so a reply
    // from a replaced watcher cannot be mistaken for one from the new watcher. `watcher_calls`
    // lets `watcher_gone` cancel them all at once.
    g_dbus_connection_call(bus, watcher_owner.c_str(), watcher_path, interface, method, parameters,
                           reply_type, G_DBUS_CALL_FLAGS_NONE, -1, watcher_calls, done, this);
  }

  void watcher_appeared(const std::string& owner) {
    // Clears any earlier watcher first, so a restarted watcher never leaves two sets of
    // subscriptions or stale pending replies behind.
    watcher_gone();
    watcher_owner = owner;
    watcher_calls = g_cancellable_new();
    // Its host signals and property changes, from this owner only, re-read the host property:
    // not every watcher sends both.
    const auto refresh = [](GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant*, gpointer self) { static_cast<Parts*>(self)->read_host(); };
    // Subscribes to every signal of the watcher interface from this owner. Only signals whose
    // names start with "StatusNotifierHost" re-read the host property, for example
    // StatusNotifierHostRegistered.
    host_signals = g_dbus_connection_signal_subscribe(
        bus, owner.c_str(), watcher_name, nullptr, watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*,
           gpointer self) {
          if (g_str_has_prefix(signal, "StatusNotifierHost")) {
            static_cast<Parts*>(self)->read_host();
          }
        },
        this, nullptr);
    // Filtered to PropertiesChanged whose first argument names the watcher interface, so changes
    // to other interfaces at the same path are ignored.
    property_signals = g_dbus_connection_signal_subscribe(
        bus, owner.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged", watcher_path,
        watcher_name, G_DBUS_SIGNAL_FLAGS_NONE, refresh, this, nullptr);
    call_watcher(watcher_name, "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()),
                 nullptr, [](GObject* source, GAsyncResult* result, gpointer self) {
                   const Reply reply = finish_call(source, result);
                   // A cancelled call means this watcher is gone or `Parts` is being destroyed, so
                   // `self` may no longer be valid.
                   if (reply.cancelled) return;
                   auto* p = static_cast<Parts*>(self);
                   // Any reply at all counts as accepted; the registration method returns no
                   // value.
                   p->registered = !!reply.value;
                   if (!p->registered) {
                     spdlog::warn("the tray icon could not register with the tray: {}",
                                  reply.error);
                     return p->update_shown();
                   }
                   // The host is read only after a successful registration, so `tray_shown` cannot
                   // turn true for an item the watcher refused.
                   p->read_host();
                 });
  }

  void read_host() {
    call_watcher(
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_name, host_property), G_VARIANT_TYPE("(v)"),
        [](GObject* source, GAsyncResult* result, gpointer self) {
          const Reply reply = finish_call(source, result);
          if (reply.cancelled) return;
          auto* p = static_cast<Parts*>(self);
          // Reset first, so a failed Get or a reply of the wrong type counts as no host.
          p->host = false;
          if (reply.value) {
            // The reply is a tuple holding one variant. Child 0 is that variant, and
            // `g_variant_get_variant` unwraps it to the boolean inside.
            Variant inner(g_variant_get_child_value(reply.value.get(), 0), &g_variant_unref);
            GVariant* value = g_variant_get_variant(inner.get());
            p->host =
                g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
          }
          p->update_shown();
        });
  }

  // Cancelling before unsubscribing makes every pending reply arrive as cancelled and return
  // early. `update_shown` then drops `tray_shown`, which may call `host_gone`.
  void watcher_gone() {
    if (watcher_calls) {
      g_cancellable_cancel(watcher_calls);
      g_object_unref(watcher_calls);
      watcher_calls = nullptr;
    }
    if (host_signals) g_dbus_connection_signal_unsubscribe(bus, host_signals);
    if (property_signals) g_dbus_connection_signal_unsubscribe(bus, property_signals);
    host_signals = property_signals = 0;
    watcher_owner.clear();
    registered = false;
    host = false;
    update_shown();
  }

  // ---- the bus name ----

  // The watcher is told of the item only once its name is owned and both objects are exported;
  // the name's owner changes (a watcher that starts later or restarts) come as signals.
  void name_owned() {
    // Only the first successful ownership starts the watch. Later ownership notices reuse it, and
    // the watch itself reports watcher restarts.
    if (watching) return;
    watching = g_bus_watch_name_on_connection(
        bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char* owner, gpointer self) {
          static_cast<Parts*>(self)->watcher_appeared(owner);
        },
        [](GDBusConnection*, const char*, gpointer self) {
          static_cast<Parts*>(self)->watcher_gone();
        },
        this, nullptr);
  }

  // Without the name, no watcher can reach the item, so the watch stops and the icon counts as not
  // shown.
  void name_lost() {
    spdlog::warn(no_tray, "the name " + bus_name + " could not be owned on the session bus");
    if (watching) g_bus_unwatch_name(watching);
    watching = 0;
    watcher_gone();
  }

  // Actions are cleared first, so the `update_shown` inside `watcher_gone` cannot call `host_gone`
  // during teardown. The teardown then goes: stop the watch, drop the watcher, release the name,
  // unexport the menu, then unexport the item.
  ~Parts() {
    actions = {};  // the window goes too: nothing is shown on the way out
    if (watching) g_bus_unwatch_name(watching);
    if (bus) {
      watcher_gone();
      if (owning) g_bus_unown_name(owning);
      menu.reset();
      if (item_registration) g_dbus_connection_unregister_object(bus, item_registration);
      // Answers already given (the one to "Quit" among them) leave before the process ends.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
};

// Only a successful reply writes `keep_in_tray`.
void read_tray_setting(client::OwnerSession& session, TrayFlags& flags) {
  auto settings = session.invoke_once<api::GetSettingsResponse>("get_settings", std::nullopt,
                                                                nlohmann::ordered_json::object());
  if (!settings) {
    spdlog::warn("could not read the tray setting: {}", settings.error().message());
    return;
  }
  flags.keep_in_tray = settings->tray_on_close;
}

// Every early return destroys the partly built `Parts`, which releases whatever was already
// exported and the bus reference.
std::unique_ptr<Tray> Tray::install(const std::string& product_name, TrayFlags& flags,
                                    Actions actions) {
  auto parts = std::make_unique<Parts>();
  parts->flags = &flags;
  parts->actions = std::move(actions);
  parts->product_name = product_name;
  // For example, process 4242 owns "org.kde.StatusNotifierItem-4242-1", so two running instances
  // never compete for one name.
  parts->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());

  GError* error = nullptr;
  parts->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!parts->bus) {
    spdlog::warn(no_tray, error ? error->message : "no session bus");
    if (error) g_error_free(error);
    return nullptr;
  }
  // GLib's shared connection raises SIGTERM when the bus goes away, which would end the window
  // without saving its placement. The window outlives its bus: the tray loses its name, says so
  // and no longer hides the window.
  g_dbus_connection_set_exit_on_close(parts->bus, FALSE);

  // The menu callback and both vtables keep this raw pointer. It stays valid after the
  // `unique_ptr` moves into `Tray`, because the heap object itself does not move.
  Parts* raw = parts.get();
  auto menu =
      TrayMenu::export_on(parts->bus, menu_path, product_name, [raw](TrayMenu::Choice choice) {
        if (choice == TrayMenu::Choice::open) {
          if (raw->actions.open) raw->actions.open();
          return;
        }
        // Set before `quit` runs, so `hides()` is already false when quitting closes the window,
        // and the window closes instead of hiding.
        raw->flags->quitting = true;
        if (raw->actions.quit) raw->actions.quit();
      });
  if (!menu) {
    spdlog::warn(no_tray, menu.error());
    return nullptr;
  }
  parts->menu = std::move(*menu);

  // The vtable is static and shared; the user data passed at registration picks the `Parts`.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
         GDBusMethodInvocation* invocation, gpointer self) {
        // Every item method gets an empty reply first, including ContextMenu and Scroll, before
        // any action runs.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // A left click; the other button shows the exported menu, and the middle button and
        // the wheel mean nothing here.
        auto* p = static_cast<Parts*>(self);
        if (g_str_equal(method, "Activate") && p->actions.open) p->actions.open();
      },
      [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
         gpointer self) -> GVariant* {
        // An unknown name becomes a D-Bus UnknownProperty error instead of a null reply.
        GVariant* value = static_cast<Parts*>(self)->property(name);
        if (!value) {
          g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        }
        return value;
      },
      nullptr,
      {}};
  // If the XML fails to parse, `error` is set and no registration happens, so the check below
  // catches both parse and export failures.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(item_xml, &error);
  if (info) {
    parts->item_registration = g_dbus_connection_register_object(
        parts->bus, item_path, g_dbus_node_info_lookup_interface(info, item_interface), &vtable,
        raw, nullptr, &error);
    g_dbus_node_info_unref(info);
  }
  if (!parts->item_registration) {
    spdlog::warn(no_tray, error ? error->message : "the icon could not be exported");
    if (error) g_error_free(error);
    return nullptr;
  }

  // Ownership is requested only after both objects are exported, and its callbacks arrive later
  // through the main loop. A name that cannot be owned calls `name_lost`, not a failure here.
  parts->owning = g_bus_own_name_on_connection(
      parts->bus, parts->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer self) { static_cast<Parts*>(self)->name_owned(); },
      [](GDBusConnection*, const char*, gpointer self) { static_cast<Parts*>(self)->name_lost(); },
      raw, nullptr);
  return std::make_unique<Tray>(std::move(parts));
}

Tray::Tray(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Tray::~Tray() = default;

}  // namespace launcher::app::shell
