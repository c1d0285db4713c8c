// The tests' own StatusNotifier watcher and host on the session bus: it records the items that
// register, says whether a host is registered, and clicks an item's menu entries over
// com.canonical.dbusmenu as a panel would. Its D-Bus service runs on a thread of its own; the
// test thread calls the public functions.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace launcher::app::testing {

class StatusNotifierHost {
 public:
  // With `refuse_items`, every item's registration is recorded and then answered with an error.
  // It serves on the bus at `bus_address`, the tests' session bus when empty.
  explicit StatusNotifierHost(bool host_registered, bool refuse_items = false,
                              const std::string& bus_address = "");
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  bool ready() const { return owned_; }
  // The item that registered last: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> wait_item(std::chrono::milliseconds limit);
  void set_host(bool registered);
  // Clicks the menu entry whose label is `label`; false when there is none.
  bool click(const std::string& label);
  // A method of the registered item's object or of its menu's object, called as a host would:
  // the reply as GVariant text, or nothing when the call failed (its error in `last_error`).
  std::optional<std::string> call_item(const std::string& method, GVariant* parameters);
  std::optional<std::string> call_menu(const std::string& method, GVariant* parameters);
  std::string last_error;

  // On the service thread.
  void on_register(const std::string& sender, const std::string& service);
  bool refuses_items() const { return refuse_items_; }
  GVariant* host_property() const;

 private:
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned registration_ = 0;
  bool owned_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool host_ = false;
  bool refuse_items_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

// A property of the StatusNotifierItem owned as `bus_name` at its usual path, read on the test
// thread's own bus connection: its GVariant text, or nothing when there is no such item.
std::optional<std::string> item_property(const std::string& bus_name, const std::string& name);

// The bus name a window process's item owns.
std::string item_bus_name(pid_t pid);

}  // namespace launcher::app::testing
