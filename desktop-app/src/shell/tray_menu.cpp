/*
 * Serves a fixed dbusmenu on a D-Bus connection with four entries: the root, an "Open" item, a
 * separator and a "Quit" item. Each method call is looked up by id in `Parts::nodes` and answered
 * from the node's kind. A click on an entry that carries a choice calls the stored callback, but
 * only after the D-Bus reply has been sent. The layout never changes, so its revision is constant.
 * `TrayMenu` owns `Parts`, and destroying it unexports the object and drops its connection
 * reference.
 */
#include "shell/tray_menu.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace launcher::app::shell {
namespace {

constexpr const char* menu_interface = "com.canonical.dbusmenu";
// Reported with every layout reply; no code in this file ever changes it or emits LayoutUpdated.
constexpr guint32 layout_revision = 1;  // the menu never changes
// Served as the Version property.
constexpr guint32 menu_version = 3;

// Introspection data for the menu object. This file emits none of the signals declared here.
constexpr const char* menu_xml = R"xml(
<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
  </interface>
</node>)xml";

enum class Kind { root, item, separator };

// `choice` is set only on entries that act when clicked; the root and the separator have none.
struct Node {
  gint32 id;
  Kind kind;
  std::string label;
  std::optional<TrayMenu::Choice> choice;
};

// The property names each kind reports. Items fall out of the switch to report "label" and
// "enabled".
std::vector<const char*> property_names(const Node& node) {
  switch (node.kind) {
    case Kind::root:
      return {"children-display"};
    case Kind::separator:
      return {"type"};
    case Kind::item:
      break;
  }
  return {"label", "enabled"};
}

// A new floating value, or nullptr when the node has no such property.
GVariant* property_value(const Node& node, std::string_view name) {
  // Every item is reported as enabled; there is no disabled state.
  if (node.kind == Kind::root && name == "children-display") return g_variant_new_string("submenu");
  if (node.kind == Kind::separator && name == "type") return g_variant_new_string("separator");
  if (node.kind == Kind::item && name == "label") return g_variant_new_string(node.label.c_str());
  if (node.kind == Kind::item && name == "enabled") return g_variant_new_boolean(TRUE);
  return nullptr;
}

// "&s" borrows each string from `array`, so every string is copied before the caller unrefs the
// array.
std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
  return out;
}

std::vector<gint32> ids_of(GVariant* array) {
  std::vector<gint32> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  gint32 id = 0;
  while (g_variant_iter_next(&iter, "i", &id)) out.push_back(id);
  return out;
}

// The node's properties as a{sv}; only those named in `wanted`, or all when it is empty.
GVariant* properties_of(const Node& node, const std::vector<std::string>& wanted) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // Example: asking for "label" on the separator yields an empty a{sv}.
  for (const char* name : property_names(node)) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
    // The floating value from `property_value` is consumed by the builder.
    g_variant_builder_add(&builder, "{sv}", name, property_value(node, name));
  }
  return g_variant_builder_end(&builder);
}

// Used for every id the menu does not have; the reply names the id.
void return_unknown(GDBusMethodInvocation* invocation, gint32 id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item %d", id);
}

}  // namespace

struct TrayMenu::Parts {
  GDBusConnection* connection = nullptr;
  unsigned registration = 0;
  // Ids are 0 to 3 in vector order. `layout_of` relies on the root being at index 0 to take every
  // later node as its child.
  std::vector<Node> nodes;  // the root first, then its children in menu order
  std::function<void(Choice)> chosen;

  // A linear scan is enough for four nodes. An unknown id gives nullptr, and callers turn that
  // into an InvalidArgs error.
  const Node* find(gint32 id) const {
    for (const auto& node : nodes) {
      if (node.id == id) return &node;
    }
    return nullptr;
  }

  // Only the root has children. A depth of 0 returns the node alone, and any other depth,
  // including the dbusmenu value -1 for "all", also lists the three children. Example:
  // GetLayout(0, -1, []) returns the root with Open, the separator and Quit, each with all its
  // properties; GetLayout(1, …) returns Open with an empty child list.
  GVariant* layout_of(const Node& node, gint32 depth, const std::vector<std::string>& wanted) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (node.kind == Kind::root && depth != 0) {
      for (std::size_t i = 1; i < nodes.size(); ++i) {
        g_variant_builder_add(&children, "v", layout_of(nodes[i], depth - 1, wanted));
      }
    }
    // Passing `&children` ends that builder into the tuple.
    return g_variant_new("(i@a{sv}av)", node.id, properties_of(node, wanted), &children);
  }

  // Only "clicked" counts. Other event ids, such as "hovered", and clicks on the root or the
  // separator do nothing.
  void act(const Node& node, std::string_view event) {
    if (event == "clicked" && node.choice && chosen) chosen(*node.choice);
  }

  void call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = 0;
      GVariant* names = nullptr;
      // "@as" hands back a new reference, which is why `names` is unreffed once its strings are
      // copied.
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      const auto wanted = strings_of(names);
      g_variant_unref(names);
      const Node* node = find(parent);
      if (!node) return return_unknown(invocation, parent);
      return g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(u@(ia{sv}av))", layout_revision, layout_of(*node, depth, wanted)));
    }
    if (method == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids, &names);
      const auto asked = ids_of(ids);
      const auto wanted = strings_of(names);
      g_variant_unref(ids);
      g_variant_unref(names);
      GVariantBuilder found;
      g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
      // No ids asks for every item; ids the menu does not have are left out.
      for (const auto& node : nodes) {
        // An empty id list asks for every node.
        if (!asked.empty() && std::find(asked.begin(), asked.end(), node.id) == asked.end()) {
          continue;
        }
        g_variant_builder_add(&found, "(i@a{sv})", node.id, properties_of(node, wanted));
      }
      return g_dbus_method_invocation_return_value(invocation,
                                                   g_variant_new("(a(ia{sv}))", &found));
    }
    if (method == "GetProperty") {
      gint32 id = 0;
      const char* name = nullptr;
      // `name` is borrowed from `parameters` and stays valid only as long as the invocation does.
      g_variant_get(parameters, "(i&s)", &id, &name);
      const Node* node = find(id);
      if (!node) return return_unknown(invocation, id);
      GVariant* value = property_value(*node, name);
      if (!value) {
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                     G_DBUS_ERROR_INVALID_ARGS,
                                                     "menu item %d has no property %s", id, name);
      }
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }
    if (method == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      // The event data and timestamp are skipped by passing null for them.
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      const Node* node = find(id);
      if (!node) return return_unknown(invocation, id);
      // Copied here because answering releases the invocation and, with it, the parameters that
      // `event` points into.
      const std::string what = event;
      // Answered first: "Quit" ends the process.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return act(*node, what);
    }
    if (method == "EventGroup") {
      GVariant* events = nullptr;
      g_variant_get(parameters, "(@a(isvu))", &events);
      // Each known event is kept as a string, for the same reason as in Event, until after the
      // reply is sent.
      std::vector<std::pair<const Node*, std::string>> known;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      GVariantIter iter;
      g_variant_iter_init(&iter, events);
      gint32 id = 0;
      const char* event = nullptr;
      std::size_t count = 0;
      while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
        ++count;
        if (const Node* node = find(id)) {
          known.emplace_back(node, event);
        } else {
          g_variant_builder_add(&errors, "i", id);
        }
      }
      g_variant_unref(events);
      // A non-empty group in which every id is unknown becomes an error naming the last id read.
      // Example: events for ids 3 and 9 return [9] and then act on Quit, while events only for id
      // 9 return the error.
      if (count > 0 && known.empty()) {
        // This builder was never ended, so it must be cleared to free what it holds.
        g_variant_builder_clear(&errors);
        return return_unknown(invocation, id);
      }
      // Replies before acting, since a Quit choice may end the process.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const auto& [node, what] : known) act(*node, what);
      return;
    }
    if (method == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(parameters, "(i)", &id);
      if (!find(id)) return return_unknown(invocation, id);
      // False, because the menu never needs refreshing before it is shown.
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    }
    if (method == "AboutToShowGroup") {
      GVariant* ids = nullptr;
      g_variant_get(parameters, "(@ai)", &ids);
      const auto asked = ids_of(ids);
      g_variant_unref(ids);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (gint32 id : asked) {
        if (!find(id)) g_variant_builder_add(&errors, "i", id);
      }
      // No entry ever needs an update, so the first array is always empty. The second array lists
      // the ids the menu lacks, and an empty request gets two empty arrays.
      GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
      return g_dbus_method_invocation_return_value(invocation,
                                                   g_variant_new("(@aiai)", none, &errors));
    }
    // Any name not handled above, which the interface data should not allow, gets UnknownMethod.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method.c_str());
  }

  // Static, because these menu-wide properties read no per-menu state, and the getter ignores its
  // user data.
  static GVariant* property(const std::string& name) {
    if (name == "Version") return g_variant_new_uint32(menu_version);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    return nullptr;
  }

  // Unexports before dropping the reference, since the registration needs the connection.
  ~Parts() {
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (connection) g_object_unref(connection);
  }
};

// Doubles every underscore, so dbusmenu shows it literally instead of taking it as a mnemonic
// marker: "Big_Game" becomes "Big__Game".
std::string menu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

std::expected<std::unique_ptr<TrayMenu>, std::string> TrayMenu::export_on(
    GDBusConnection* connection, const std::string& path, const std::string& product_name,
    std::function<void(Choice)> chosen) {
  auto parts = std::make_unique<Parts>();
  // The menu keeps its own connection reference, independent of the caller's.
  parts->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  parts->chosen = std::move(chosen);
  // The root must have id 0, because hosts ask GetLayout for parent 0.
  parts->nodes = {{0, Kind::root, "", std::nullopt},
                  {1, Kind::item, menu_label("Open " + product_name), Choice::open},
                  {2, Kind::separator, "", std::nullopt},
                  {3, Kind::item, menu_label("Quit " + product_name), Choice::quit}};

  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method,
         GVariant* parameters, GDBusMethodInvocation* invocation,
         gpointer self) { static_cast<Parts*>(self)->call(method, parameters, invocation); },
      [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
         gpointer) -> GVariant* {
        GVariant* value = Parts::property(name);
        if (!value) {
          g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        }
        return value;
      },
      nullptr,
      {}};
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(menu_xml, &error);
  if (info) {
    // `parts.get()` stays valid as user data after `Parts` moves into the `TrayMenu`.
    parts->registration = g_dbus_connection_register_object(
        connection, path.c_str(), g_dbus_node_info_lookup_interface(info, menu_interface), &vtable,
        parts.get(), nullptr, &error);
    g_dbus_node_info_unref(info);
  }
  // On failure, `parts` is destroyed here, which releases the connection reference taken above.
  if (!parts->registration) {
    std::string why = error ? error->message : "the menu could not be exported";
    if (error) g_error_free(error);
    return std::unexpected(std::move(why));
  }
  return std::make_unique<TrayMenu>(std::move(parts));
}

TrayMenu::TrayMenu(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
TrayMenu::~TrayMenu() = default;

}  // namespace launcher::app::shell
