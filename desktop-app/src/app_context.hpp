// The fixed description of the window application: the product's identity, its one window and
// the security configuration of its page. Built into the executable; nothing is read at run time.
//
// Produced once per window process, before any window exists, on a thread of its own with a large
// stack (`produce_app_context`); read-only afterwards, so any thread may read it.
#pragma once

#include <array>
#include <functional>
#include <string_view>

namespace launcher::app {

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct AppIdentity {
  std::string_view product_name;  // also the window's title
  std::string_view version;
  SemanticVersion parsed_version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view description;
  std::string_view authors;
};

// The one window; the shell builds it in its set-up step. It cannot be made smaller than its
// initial size and draws its own title bar.
struct WindowEntry {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool decorations = false;
};

struct AppContext {
  AppIdentity identity;
  WindowEntry window;
  std::string_view content_security_policy;
  // The one path pattern the page may load through "asset:" (the default data root's news images).
  std::string_view asset_scope;
  // The window commands the page of window "main" may call; the page's own commands are not
  // among them.
  std::array<std::string_view, 7> allowed_window_commands;
};

// Builds the context on the calling thread.
AppContext app_context();

// Runs `produce` on a thread of its own with an 8 MiB stack and waits for it. The process ends
// with exit code 101 when that thread cannot be started or the production fails.
AppContext produce_app_context(const std::function<AppContext()>& produce = app_context);

}  // namespace launcher::app
