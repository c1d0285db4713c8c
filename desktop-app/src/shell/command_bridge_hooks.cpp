/*
 * Builds the bridge hooks the window shell uses. Page commands go to the bridge's invoke handler,
 * and the event forwarder is made from the owner session, the emit callback and the tray-setting
 * callback.
 */
#include <nlohmann/json.hpp>

#include "bridge/dispatch.hpp"
#include "bridge/event_forwarder.hpp"
#include "shell/gtk_shell.hpp"

namespace launcher::app::shell {

BridgeHooks command_bridge_hooks() {
  BridgeHooks hooks;
  hooks.invoke = [](const std::shared_ptr<const bridge::AppState>& state, bridge::PageCall call,
                    bridge::AnswerFn answer) {
    // The name and the answer are copied before both are moved into the handler. That way a
    // command the handler does not take can still be answered, with its name, as a JSON string
    // error.
    const std::string name = call.command;
    const bridge::AnswerFn unknown = answer;
    if (!bridge::bridge_invoke_handler(state, std::move(call), std::move(answer))) {
      unknown({false, nlohmann::json("Command " + name + " not found").dump()});
    }
  };
  hooks.start_forwarder = [](std::shared_ptr<client::OwnerSession> session, bridge::EmitFn emit,
                             std::function<void()> tray_setting_changed) {
    return std::make_unique<bridge::EventForwarder>(std::move(session), std::move(emit),
                                                    std::move(tray_setting_changed));
  };
  return hooks;
}

}  // namespace launcher::app::shell
