// What the window role needs of the desktop window shell.
//
// The window role (owner connection, hand-over, watcher) drives the start of a window process; the
// shell owns everything GTK and WebKit: the single-window lock and show requests, the main window
// and its placement, the tray, the page and its scheme. The role calls `claim_single_window` and
// `run` on the main thread; `set_windows_visible` and `flush_placement` may be called from any
// thread (the watcher's) and take effect on the main loop.
#pragma once

#include <filesystem>
#include <memory>

namespace launcher::client {
class OwnerSession;
}

namespace launcher::app {

struct AppContext;

namespace bridge {
struct AppState;
}

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  enum class Claim {
    held,     // this process holds the window lock and watches for show requests
    no_lock,  // no lock could be opened; go on without one
    leave,    // a running window was asked to show itself, or the one being replaced never exited
  };
  virtual Claim claim_single_window(const std::filesystem::path& data_root, bool handed_over) = 0;

  // Framework set-up and the event loop on the calling (main) thread: registers the bridge's
  // handler for page calls against `state`, builds the main window from `context` (which outlives
  // the call) and the tray, starts the event
  // forwarder on `session`, and in smoke-test mode quits 500 ms after set-up. Returns the exit code
  // once the loop has ended.
  virtual int run(const AppContext& context, std::shared_ptr<const bridge::AppState> state,
                  std::shared_ptr<client::OwnerSession> session,
                  const std::filesystem::path& data_root, bool smoke_test) = 0;

  // Shows or hides every window; does nothing before `run` has set the windows up.
  virtual void set_windows_visible(bool visible) = 0;
  // Saves the main window's placement now.
  virtual void flush_placement() = 0;
};

}  // namespace launcher::app
