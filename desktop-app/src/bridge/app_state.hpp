// The window process's application state: created once by the window role after the owner
// session is connected, then shared read-only by every page command. Immutable; any thread.
#pragma once

#include <memory>
#include <optional>

#include "bridge/steering.hpp"

namespace launcher::client {
class OwnerSession;
}

namespace launcher::app::bridge {

struct AppState {
  std::optional<DevFixtureSteering> steering;  // development mode only
  // The process's one session; the event forwarder holds another share, so a refresh by either
  // serves both.
  std::shared_ptr<client::OwnerSession> session;
};

}  // namespace launcher::app::bridge
