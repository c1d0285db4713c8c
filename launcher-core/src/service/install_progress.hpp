// Install progress accounting: turns the install engine's transfer reports and plan
// announcements into `DownloadProgress` events that carry, besides the transfer in flight, the
// bytes done and expected for the whole install.
//
// One accumulator per install run, shared by its two hooks; both run on the install's thread.
// The progress hook emits one event per call, taking the owner state's lock only after the
// accumulator's is released; the plan hook only corrects the totals. Neither can fail.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "install/download_plan.hpp"
#include "owner/state.hpp"

namespace launcher::service {

struct ProgressHooks {
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  std::function<void(const install::DownloadPlan&)> plan;
};

// The hooks of one install of `game` and `channel`; `operation_id` is the request's own (an id
// the install run made up for itself is not carried).
ProgressHooks make_progress_hooks(owner::SharedOwnerState state, std::string game,
                                  std::string channel, std::optional<std::string> operation_id);

}  // namespace launcher::service
