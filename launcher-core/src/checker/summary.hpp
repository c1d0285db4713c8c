// The update summary of one game and channel as the page shows it: what is installed, what the
// channel offers, whether this machine should update, the rollout verdict and the last check.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/updates.hpp"
#include "checker/state.hpp"
#include "install/store.hpp"

namespace launcher::checker {

enum class RolloutVerdict : std::uint8_t {
  eligible,
  up_to_date,
  paused,
  not_enrolled,
  quarantined,
  check_failed,
};

// Exact, case-sensitive; any other text (the empty text included) is up to date.
RolloutVerdict parse_rollout_verdict(std::string_view word);
std::string_view rollout_verdict_word(RolloutVerdict verdict);

// The summary from the installed state (only its active generation counts), the channel's
// snapshot and the caller's last-checked time.
api::UpdateSummary compose_entry(const std::string& game, const std::string& channel,
                                 const install::InstalledState& installed,
                                 const ChannelSnapshot& snapshot,
                                 std::optional<std::uint64_t> last_checked);

}  // namespace launcher::checker
