// The tray icon with its "Open" and "Quit" items, and the flags that decide whether closing or
// minimising the main window hides it instead.
//
// GTK and D-Bus work on the main thread only. The flags are atomics any thread may read;
// `read_tray_setting` may run on any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace launcher::client {
class OwnerSession;
}

namespace launcher::app::shell {

struct TrayFlags {
  std::atomic<bool> keep_in_tray{true};  // the daemon's "tray_on_close", mirrored
  std::atomic<bool> tray_shown{false};   // the icon is shown by some host right now
  std::atomic<bool> quitting{false};     // Quit was chosen

  // Closing or minimising hides the window instead.
  bool hides() const { return tray_shown && keep_in_tray && !quitting; }
};

// Reads "tray_on_close" once through the session into `keep_in_tray`; a failure is a warning and
// leaves the flag as it was.
void read_tray_setting(client::OwnerSession& session, TrayFlags& flags);

class Tray {
 public:
  struct Actions {
    std::function<void()> open;       // the "Open" item
    std::function<void()> quit;       // the "Quit" item, after `quitting` is set
    std::function<void()> host_gone;  // no host shows the icon any more
  };

  // Builds the icon and its menu; its image is written once into a private runtime directory.
  // Nothing when it cannot be built (logged as a warning).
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
