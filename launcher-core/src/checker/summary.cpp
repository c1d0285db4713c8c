/*
 * Turns an installed state and a channel snapshot into the page's update summary. Verdict words
 * map to RolloutVerdict by their index in one table, so unknown stored words come out as
 * up_to_date. has_update decides whether an update is offered from the verdict, the candidate
 * digest and the release sequences.
 */
#include "checker/summary.hpp"

#include <array>

namespace launcher::checker {

namespace {

// Order must match RolloutVerdict: parsing casts the index to the enum, and the word lookup
// indexes by the enum's value.
constexpr std::array<std::string_view, 6> verdict_words = {
    "eligible", "up_to_date", "paused", "not_enrolled", "quarantined", "check_failed"};

bool has_update(const install::InstalledState& installed, const ChannelSnapshot& snapshot) {
  if (parse_rollout_verdict(snapshot.rollout_verdict) != RolloutVerdict::eligible) return false;
  if (!snapshot.candidate_digest) return false;
  if (!installed.active) return true;
  const auto& active = *installed.active;
  // With an active generation, an update needs a different digest and a strictly higher sequence
  // known on both sides; active 41 with candidate 42 offers one, while a missing active sequence
  // offers none.
  return *snapshot.candidate_digest != active.digest && snapshot.candidate_release_sequence &&
         active.release_sequence && *snapshot.candidate_release_sequence > *active.release_sequence;
}

}  // namespace

RolloutVerdict parse_rollout_verdict(std::string_view word) {
  for (std::size_t i = 0; i < verdict_words.size(); ++i) {
    if (verdict_words[i] == word) return static_cast<RolloutVerdict>(i);
  }
  return RolloutVerdict::up_to_date;
}

std::string_view rollout_verdict_word(RolloutVerdict verdict) {
  return verdict_words[static_cast<std::size_t>(verdict)];
}

api::UpdateSummary compose_entry(const std::string& game, const std::string& channel,
                                 const install::InstalledState& installed,
                                 const ChannelSnapshot& snapshot,
                                 std::optional<std::uint64_t> last_checked) {
  api::UpdateSummary summary;
  summary.game = game;
  summary.channel = channel;
  if (installed.active && installed.active->release_sequence) {
    summary.current_version = std::to_string(*installed.active->release_sequence);
  }
  if (snapshot.candidate_release_sequence) {
    summary.candidate_version = std::to_string(*snapshot.candidate_release_sequence);
  } else {
    // Without a candidate sequence the candidate shows the current version, or "0" when that is
    // unknown too.
    summary.candidate_version = summary.current_version.value_or("0");
  }
  summary.has_update = has_update(installed, snapshot);
  summary.rollout_verdict =
      std::string(rollout_verdict_word(parse_rollout_verdict(snapshot.rollout_verdict)));
  summary.installed = installed.active.has_value();
  summary.last_checked = last_checked;
  return summary;
}

}  // namespace launcher::checker
