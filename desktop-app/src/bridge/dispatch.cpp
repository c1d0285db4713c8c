#include "bridge/dispatch.hpp"

namespace launcher::app::bridge {

bool is_bridge_command(std::string_view) { return false; }

bool bridge_invoke_handler(std::shared_ptr<const AppState>, PageCall,
                           AnswerFn) {
  return false;
}

} // namespace launcher::app::bridge
