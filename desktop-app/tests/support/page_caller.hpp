// Calls the bridge the way the window shell does and waits for the page's answer. Tests only.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "bridge/app_state.hpp"
#include "bridge/dispatch.hpp"
#include "support/sign_limit.hpp"

namespace launcher::app::testing {

// A started page call whose answer may be awaited.
class PendingCall {
 public:
  explicit PendingCall(std::future<bridge::PageAnswer> answer) : answer_(std::move(answer)) {}
  // The answer, or nothing when none came within `budget`.
  std::optional<bridge::PageAnswer> wait(std::chrono::milliseconds budget = sign_limit) {
    if (answer_.wait_for(budget) != std::future_status::ready) return std::nullopt;
    return answer_.get();
  }

 private:
  std::future<bridge::PageAnswer> answer_;
};

// Nothing when the bridge does not serve `command`.
inline std::optional<PendingCall> start_call(std::shared_ptr<const bridge::AppState> state,
                                             std::string command, std::string args_json = "{}",
                                             bool bytes_payload = false) {
  auto promise = std::make_shared<std::promise<bridge::PageAnswer>>();
  auto future = promise->get_future();
  const bool served = bridge::bridge_invoke_handler(
      std::move(state), bridge::PageCall{std::move(command), std::move(args_json), bytes_payload},
      [promise](bridge::PageAnswer answer) { promise->set_value(std::move(answer)); });
  if (!served) return std::nullopt;
  return PendingCall(std::move(future));
}

inline bridge::PageAnswer call(std::shared_ptr<const bridge::AppState> state, std::string command,
                               std::string args_json = "{}", bool bytes_payload = false) {
  auto pending =
      start_call(std::move(state), std::move(command), std::move(args_json), bytes_payload);
  if (!pending) return {false, "\"not served\""};
  return pending->wait().value_or(bridge::PageAnswer{false, "\"no answer\""});
}

}  // namespace launcher::app::testing
