/*
 * Serves a StatusNotifierWatcher on a private D-Bus connection from a thread of its own, so the
 * tests can see which tray item registers and then drive it as a panel would. The constructor
 * starts that thread, which opens the connection, exports the watcher object, asks for the
 * watcher's well-known name, reports through a promise whether it got it, and then runs a GLib
 * loop until the destructor stops it. Registrations arrive on that thread through method_call and
 * are stored under the mutex, where wait_item picks them up on the test thread. call_item,
 * call_menu and click then make blocking calls from the test thread to the recorded item and its
 * dbusmenu object.
 */
#include "support/status_notifier.hpp"

#include <future>

namespace launcher::app::testing {
namespace {

// Introspection data for the exported object: method_call answers its methods, get_property
// answers reads of its properties, and set_host emits the two host signals.
constexpr const char* watcher_xml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";

// Every method is answered with an empty success except a refused RegisterStatusNotifierItem.
// RegisterStatusNotifierHost is accepted and changes nothing.
void method_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  if (g_str_equal(method, "RegisterStatusNotifierItem")) {
    const char* service = nullptr;
    // "&s" borrows the string from `parameters`, which is only alive during this call, so
    // on_register copies it into std::string.
    g_variant_get(parameters, "(&s)", &service);
    auto* host = static_cast<StatusNotifierHost*>(self);
    // The item is recorded before any refusal, so a test that refuses items can still see who
    // tried to register.
    host->on_register(sender, service);
    if (host->refuses_items()) {
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                   "items are refused");
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Any property other than the two named, including RegisteredStatusNotifierItems, reads as an
// empty string array, even after items have registered.
GVariant* get_property(GDBusConnection*, const char*, const char*, const char*,
                       const char* property, GError**, gpointer self) {
  if (g_str_equal(property, "IsStatusNotifierHostRegistered")) {
    return static_cast<StatusNotifierHost*>(self)->host_property();
  }
  if (g_str_equal(property, "ProtocolVersion")) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr int call_limit_ms = 5000;

// The set_property slot is null because every property in watcher_xml is read-only.
const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};

// The id of the menu entry labelled `label` in a dbusmenu layout (ia{sv}av), or -1.
int find_entry(GVariant* node, const std::string& label) {
  // Walks the layout depth first and checks each node before its children, so the first match in
  // that order wins and the loop stops at it.
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" formats hand back new references to props and children, which is why both are unreffed
  // before returning.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  int found = -1;
  const char* text = nullptr;
  // This fails when a node has no "label" key, as a menu's root usually does, so such a node is
  // skipped and only its children are searched.
  if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (found < 0 && g_variant_iter_next(&iter, "v", &child)) {
    found = find_entry(child, label);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

std::optional<std::string> menu_path_of(GDBusConnection* connection, const std::string& name,
                                        const std::string& path) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", item_interface, "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      call_limit_ms, nullptr, nullptr);
  // A failed call yields nothing. A Menu value that is not an object path yields an empty string
  // instead.
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string menu_path = g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                              ? g_variant_get_string(value, nullptr)
                              : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return menu_path;
}

// The reply's GVariant text, or the error's text.
std::pair<std::optional<std::string>, std::string> call_printed(
    GDBusConnection* connection, const std::string& name, const std::string& path,
    const char* interface, const std::string& method, GVariant* parameters) {
  GError* error = nullptr;
  // A null reply type accepts any reply signature. The floating `parameters` is consumed by the
  // call.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, name.c_str(), path.c_str(), interface, method.c_str(), parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, call_limit_ms, nullptr, &error);
  if (!reply) {
    std::string why = error ? error->message : "no reply";
    if (error) g_error_free(error);
    return {std::nullopt, why};
  }
  gchar* text = g_variant_print(reply, FALSE);
  std::string printed = text;
  g_free(text);
  g_variant_unref(reply);
  // The error text is empty on success, and callers copy it into last_error, so a success clears
  // the previous error.
  return {printed, ""};
}

}  // namespace

StatusNotifierHost::StatusNotifierHost(bool host_registered, bool refuse_items,
                                       const std::string& bus_address)
    : host_(host_registered), refuse_items_(refuse_items) {
  std::promise<bool> started;
  auto result = started.get_future();
  // `started` and `bus_address` are captured by reference and belong to the constructor's frame.
  // They are only touched before set_value, because the constructor returns once result.wait()
  // does.
  thread_ = std::thread([this, &started, &bus_address] {
    context_ = g_main_context_new();
    // Making the context thread-default before register_object means method_call and get_property
    // are dispatched on this thread's loop.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    gchar* address = bus_address.empty()
                         ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
                         : g_strdup(bus_address.c_str());
    // A private connection rather than the shared one from g_bus_get_sync, so closing it at
    // shutdown leaves the connection that item_property uses open.
    connection_ = address
                      ? g_dbus_connection_new_for_address_sync(
                            address,
                            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                            nullptr, nullptr, nullptr)
                      : nullptr;
    g_free(address);
    bool ok = false;
    if (connection_) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
      registration_ =
          g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                            info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // Flag 4 is the D-Bus do-not-queue flag: if the name is already owned, the reply is not 1,
      // ok stays false, and ready() reports it.
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", watcher_interface, 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        ok = code == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    // Written before set_value, and the promise/future pair makes the value visible to the test
    // thread once the constructor returns.
    owned_ = ok;
    started.set_value(ok);
    // Blocks until the destructor posts a quit. Everything after this line is cleanup on the
    // service thread.
    g_main_loop_run(loop_);
    // Given back before the connection closes, so that a watcher started next owns it at once.
    if (ok) {
      GVariant* released = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", watcher_interface), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (released) g_variant_unref(released);
    }
    // The object is unregistered before the connection closes, so no method call is dispatched
    // onto a connection that is closing.
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  });
  result.wait();
}

StatusNotifierHost::~StatusNotifierHost() {
  // The context belongs to the service thread, so the quit is queued there as a one-shot source
  // instead of running here. The unary + turns the captureless lambda into a plain function
  // pointer.
  g_main_context_invoke(
      context_,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  // context_ and loop_ were set before the constructor returned, and join waits for the name
  // release and cleanup to finish.
  thread_.join();
}

void StatusNotifierHost::on_register(const std::string& sender, const std::string& service) {
  std::lock_guard lock(mutex_);
  // `service` may be an object path, which is then served under the caller's unique name, or a bus
  // name served at the usual path. For example, ":1.42" registering "/item" gives {":1.42",
  // "/item"}, while "org.kde.StatusNotifierItem-7-1" gives {that name, "/StatusNotifierItem"}. A
  // later registration replaces the earlier one.
  if (service.starts_with("/")) {
    item_ = {sender, service};
  } else {
    item_ = {service, "/StatusNotifierItem"};
  }
  changed_.notify_all();
}

GVariant* StatusNotifierHost::host_property() const {
  std::lock_guard lock(mutex_);
  // Returns a floating reference, which GDBus takes over as the property's value.
  return g_variant_new_boolean(host_);
}

std::optional<std::pair<std::string, std::string>> StatusNotifierHost::wait_item(
    std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // item_ is only ever set, so after the first registration this returns at once. Otherwise it
  // returns an empty result once `limit` has passed.
  changed_.wait_for(lock, limit, [&] { return item_.has_value(); });
  return item_;
}

void StatusNotifierHost::set_host(bool registered) {
  {
    std::lock_guard lock(mutex_);
    host_ = registered;
  }
  // Runs on the test thread over the connection the service thread uses. The lock is released
  // first because emitting does not need it.
  g_dbus_connection_emit_signal(
      connection_, nullptr, "/StatusNotifierWatcher", watcher_interface,
      registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
      nullptr);
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered",
                        g_variant_new_boolean(registered));
  // The same change is also sent as PropertiesChanged for hosts that watch the property rather
  // than the signals. g_variant_new consumes the builder, and the null "as" is an empty list of
  // invalidated properties.
  g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher",
                                "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", watcher_interface, &changed, nullptr),
                                nullptr);
}

std::optional<std::string> StatusNotifierHost::call_item(const std::string& method,
                                                         GVariant* parameters) {
  const auto item = wait_item(std::chrono::seconds(5));
  if (!item) {
    // On this path nothing consumes the floating `parameters`, so it is sunk and freed here.
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    last_error = "no item registered";
    return std::nullopt;
  }
  auto [reply, error] =
      call_printed(connection_, item->first, item->second, item_interface, method, parameters);
  last_error = error;
  return reply;
}

std::optional<std::string> StatusNotifierHost::call_menu(const std::string& method,
                                                         GVariant* parameters) {
  const auto item = wait_item(std::chrono::seconds(5));
  // Both a missing item and an unreadable Menu property end as "no menu".
  const auto menu = item ? menu_path_of(connection_, item->first, item->second) : std::nullopt;
  if (!menu) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    last_error = "no menu";
    return std::nullopt;
  }
  auto [reply, error] =
      call_printed(connection_, item->first, *menu, menu_interface, method, parameters);
  last_error = error;
  return reply;
}

std::optional<std::string> item_property(const std::string& bus_name, const std::string& name) {
  // Uses the process's shared session connection, not the host's connection, and drops its own
  // reference afterwards.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  auto [reply, error] =
      call_printed(bus, bus_name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", item_interface, name.c_str()));
  g_object_unref(bus);
  return reply;
}

std::string item_bus_name(pid_t pid) {
  // For pid 1234 this gives "org.kde.StatusNotifierItem-1234-1".
  return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
}

bool StatusNotifierHost::click(const std::string& label) {
  const auto item = wait_item(std::chrono::seconds(5));
  if (!item) return false;
  const auto found = menu_path_of(connection_, item->first, item->second);
  if (!found) return false;
  const std::string& menu_path = *found;

  // A list that holds only its terminating null is the empty property list, which asks for every
  // property.
  const char* no_properties[] = {nullptr};
  // Parent 0 and depth -1 request the whole tree from the root. Child 1 of the reply is the layout
  // that follows the revision number.
  GVariant* layout = g_dbus_connection_call_sync(
      connection_, item->first.c_str(), menu_path.c_str(), menu_interface, "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!layout) return false;
  GVariant* root = g_variant_get_child_value(layout, 1);
  const int id = find_entry(root, label);
  g_variant_unref(root);
  g_variant_unref(layout);
  if (id < 0) return false;
  // Sends a "clicked" event with a zero int32 payload and a timestamp of 0. Each failure in click
  // returns false without setting last_error.
  GVariant* done = g_dbus_connection_call_sync(
      connection_, item->first.c_str(), menu_path.c_str(), menu_interface, "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!done) return false;
  g_variant_unref(done);
  return true;
}

}  // namespace launcher::app::testing
