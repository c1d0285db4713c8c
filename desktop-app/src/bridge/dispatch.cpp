#include "bridge/dispatch.hpp"

#include <exception>

#include "bridge/answers.hpp"
#include "bridge/command_workers.hpp"
#include "bridge/commands.hpp"

namespace launcher::app::bridge {
namespace {

const BridgeCommand* find_command(std::string_view name) {
  for (const auto& command : bridge_commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

bool is_bridge_command(std::string_view name) {
  return find_command(name) != nullptr;
}

bool bridge_invoke_handler(std::shared_ptr<const AppState> state, PageCall call, AnswerFn answer) {
  return bridge_invoke_on(process_command_workers(), std::move(state), std::move(call),
                          std::move(answer));
}

bool bridge_invoke_on(CommandWorkers& workers, std::shared_ptr<const AppState> state, PageCall call,
                      AnswerFn answer) {
  const BridgeCommand* command = find_command(call.command);
  if (!command) return false;
  // Nothing waits for the command or cancels it; it keeps its share of the state until it has
  // answered. A command that never starts is answered here instead.
  auto reply_to = std::make_shared<AnswerFn>(std::move(answer));
  auto started = workers.submit(
      [state = std::move(state), call = std::move(call), reply_to, body = command->body] {
        PageAnswer reply;
        try {
          reply = body(*state, call);
        } catch (const std::exception& failure) {
          reply = reject_with(CoreError::io(failure.what()));
        }
        (*reply_to)(std::move(reply));
      });
  if (!started) (*reply_to)(reject_with(started.error()));
  return true;
}

}  // namespace launcher::app::bridge
