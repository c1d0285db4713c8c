// The window shell on GTK 3 and WebKitGTK 4.1: one undecorated window "main" showing the
// embedded page on the "app:" scheme, its placement, the tray, one window per data root and the
// outside-link guards.
//
// Every GTK and WebKit call is made on the main thread (the one that calls `run`). Page calls
// leave it as JSON text for the bridge, whose answers and events come back through the main
// loop in the order they arrived. `set_windows_visible` and `flush_placement` may be called
// from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/page_call.hpp"
#include "window/single_window.hpp"
#include "window_shell.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace launcher::app::bridge {
class EventForwarder;
}

namespace launcher::app::shell {

struct TrayFlags;

struct ShellTimings {
  std::chrono::milliseconds placement_flush{1000};
  // How long the window's moves and resizes must rest before its look is recorded.
  std::chrono::milliseconds placement_settle{100};
  std::chrono::milliseconds smoke_exit{500};
  window::SingleWindowTimings single_window;
};

// What the shell needs of the command bridge.
struct BridgeHooks {
  // Takes one page call on the main thread; answers once, from any thread.
  std::function<void(const std::shared_ptr<const bridge::AppState>&, bridge::PageCall,
                     bridge::AnswerFn)>
      invoke;
  // Starts the event forwarder, which the shell keeps for the life of the process; `emit` may be
  // called from any thread, `tray_setting_changed` re-reads the tray setting (blocking) and is
  // called on the forwarder's thread.
  std::function<std::unique_ptr<bridge::EventForwarder>(std::shared_ptr<client::OwnerSession>,
                                                        bridge::EmitFn,
                                                        std::function<void()> tray_setting_changed)>
      start_forwarder;
};

// The command bridge's dispatcher and event forwarder; a name the bridge does not know is
// rejected with "Command {name} not found".
BridgeHooks command_bridge_hooks();

class GtkShell final : public WindowShell {
 public:
  struct Options {
    ShellTimings timings;
    // Called on the main thread once the page's view exists (test harnesses only).
    std::function<void(WebKitWebView*)> on_view;
    // Called on the main thread once the tray is set up, with flags that live as long as the
    // shell (test harnesses only).
    std::function<void(const TrayFlags&)> on_tray;
  };

  GtkShell(BridgeHooks hooks, Options options);
  ~GtkShell() override;

  Claim claim_single_window(const std::filesystem::path& data_root, bool handed_over) override;
  int run(const AppContext& context, std::shared_ptr<const bridge::AppState> state,
          std::shared_ptr<client::OwnerSession> session, const std::filesystem::path& data_root,
          bool smoke_test) override;
  void set_windows_visible(bool visible) override;
  void flush_placement() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace launcher::app::shell
