// The tray icon with its "Open" and "Quit" items, and the flags that decide whether closing or
// minimising the main window hides it instead.
//
// The icon is a StatusNotifierItem of its own on the session bus, with its menu over dbusmenu:
// hosts that honour its `ItemIsMenu` (false) call `Activate` on a left click and show the menu
// on the other button. It registers with the StatusNotifier watcher whenever one appears, and
// again when the watcher is restarted.
//
// GTK and D-Bus work on the main thread only: the item's methods and the actions run there. The
// flags are atomics any thread may read; `read_tray_setting` may run on any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace launcher::client {
class OwnerSession;
}

namespace launcher::app::shell {

struct TrayFlags {
  std::atomic<bool> keep_in_tray{true};  // the daemon's "tray_on_close", mirrored
  // The watcher took the item and says a host shows it, right now.
  std::atomic<bool> tray_shown{false};
  std::atomic<bool> quitting{false};  // Quit was chosen

  // Closing or minimising hides the window instead.
  bool hides() const { return tray_shown && keep_in_tray && !quitting; }
};

// Reads "tray_on_close" once through the session into `keep_in_tray`; a failure is a warning and
// leaves the flag as it was.
void read_tray_setting(client::OwnerSession& session, TrayFlags& flags);

class Tray {
 public:
  struct Actions {
    std::function<void()> open;       // the "Open" item and a left click on the icon
    std::function<void()> quit;       // the "Quit" item, after `quitting` is set
    std::function<void()> host_gone;  // no host shows the icon any more
  };

  // Exports the icon and its menu; nothing when they cannot be exported (logged as a warning).
  static std::unique_ptr<Tray> install(const std::string& product_name, TrayFlags& flags,
                                       Actions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  struct Parts;
  explicit Tray(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace launcher::app::shell
