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
  const BridgeCommand* command = find_command(call.command);
  if (!command) return false;
  // Nothing waits for the command or cancels it; it keeps its share of the state until it has
  // answered.
  run_command_detached([state = std::move(state), call = std::move(call),
                        answer = std::move(answer), body = command->body] {
    PageAnswer reply;
    try {
      reply = body(*state, call);
    } catch (const std::exception& failure) {
      reply = reject_with(CoreError::io(failure.what()));
    }
    answer(std::move(reply));
  });
  return true;
}

}  // namespace launcher::app::bridge
