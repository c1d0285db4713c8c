// A page call as it crosses between the window's main loop and the command bridge.
//
// The shell turns each message of the page into a `PageCall` on the main thread and hands it to the
// bridge's dispatcher, which answers later, exactly once, from a worker thread through `AnswerFn`.
// Events for the page leave the bridge through `EmitFn`, from the event forwarder's thread, in the
// order the daemon produced them. The shell posts both back to the main loop; nothing here touches
// GTK or WebKit.
#pragma once

#include <functional>
#include <string>

namespace launcher::app::bridge {

struct PageCall {
  std::string command;         // the invoked name, compared byte for byte
  std::string args_json;       // the page's argument object as JSON text ("{}" when it sent none)
  bool bytes_payload = false;  // the page sent raw bytes instead of an argument object
};

// What the page receives: its promise resolves with `json` when `resolved`, else rejects with it.
// Either way `json` is one JSON value as text: a record, a `CoreError` object, or a JSON string
// such as "Command {} not found".
struct PageAnswer {
  bool resolved = false;
  std::string json;
};

using AnswerFn = std::function<void(PageAnswer)>;

// `event` is "core-event" or "core-snapshot"; `payload_json` is the event's JSON value as text.
using EmitFn = std::function<void(std::string event, std::string payload_json)>;

}  // namespace launcher::app::bridge
