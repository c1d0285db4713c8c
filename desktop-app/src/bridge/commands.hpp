// The bridge's command table: the 19 page commands in registration order, each with the body that
// reads the page's arguments, makes one session call and builds the page's answer. Bodies block
// their calling thread for the length of the session call; any thread.
#pragma once

#include <span>
#include <string_view>

#include "bridge/page_call.hpp"

namespace launcher::app::bridge {

struct AppState;

using CommandBody = PageAnswer (*)(const AppState& state, const PageCall& call);

struct BridgeCommand {
  std::string_view name;  // also the command name sent to the owner daemon
  CommandBody body;
};

std::span<const BridgeCommand> bridge_commands();

}  // namespace launcher::app::bridge
