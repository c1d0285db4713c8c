// The command bridge's dispatcher: the page's 19 commands, each carried as one request to the
// owner daemon through the application state's session.
//
// `bridge_invoke_handler` is called on the shell's main thread and never waits: on one of the 19
// names it starts the command on a worker thread of its own and returns true; the worker answers
// exactly once through `answer`, from that worker thread; when no thread can be started for it,
// `answer` is called at once on the calling thread with the `Io` error. Any number of calls run at
// once; a long install never delays another call. On any other name it returns false and `answer`
// is never called; the shell then rejects the call with the JSON string "Command {name} not found".
//
// Answers: a resolved call carries the response record as compact JSON; a rejected one the
// `CoreError` JSON object for everything that reached the session, or a JSON string for an
// unreadable argument ("invalid args `req` for command `{}`: {}").
#pragma once

#include <memory>
#include <string_view>

#include "bridge/page_call.hpp"

namespace launcher::app::bridge {

struct AppState;
class CommandWorkers;

// Whether `name` is one of the 19 commands, byte for byte.
bool is_bridge_command(std::string_view name);

bool bridge_invoke_handler(std::shared_ptr<const AppState> state, PageCall call, AnswerFn answer);

// The same on the given workers (tests give workers whose threads cannot start). A call whose
// thread cannot be started is answered at once, on the calling thread, with its `CoreError`.
bool bridge_invoke_on(CommandWorkers& workers, std::shared_ptr<const AppState> state, PageCall call,
                      AnswerFn answer);

}  // namespace launcher::app::bridge
