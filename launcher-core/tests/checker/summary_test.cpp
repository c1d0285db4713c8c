/*
 * compose_entry turns a game, channel, installed state, channel snapshot and check time into an
 * UpdateSummary. In the table, an update is offered only for an eligible verdict. It also needs
 * either nothing installed, or an installed sequence that is known and lower than the candidate's
 * with a different digest. Versions are release sequences as text. The candidate version falls
 * back to the installed sequence, and then to "0".
 */
#include "checker/summary.hpp"

#include <gtest/gtest.h>

namespace launcher::checker {
namespace {

// Wraps one active generation with the given sequence and digest, with the remaining values fixed.
install::InstalledState installed(std::optional<std::uint64_t> sequence, std::string digest) {
  return install::InstalledState{install::InstalledGeneration{sequence, std::move(digest), 3}, {}};
}

ChannelSnapshot candidate(std::string verdict, std::optional<std::string> digest,
                          std::optional<std::uint64_t> sequence) {
  ChannelSnapshot s;
  s.rollout_verdict = std::move(verdict);
  s.candidate_digest = std::move(digest);
  s.candidate_release_sequence = sequence;
  return s;
}

TEST(ComposeEntryTest, NothingInstalledNeverChecked) {
  const auto s = compose_entry("ostrel", "live", {}, ChannelSnapshot{}, std::nullopt);
  EXPECT_EQ(s, (api::UpdateSummary{"ostrel", "live", std::nullopt, "0", false, "up_to_date", false,
                                   std::nullopt}));
}

TEST(ComposeEntryTest, TheUpdateRule) {
  struct Case {
    install::InstalledState installed;
    ChannelSnapshot snapshot;
    bool update;
    std::optional<std::string> current;
    std::string candidate;
  };
  const Case cases[] = {
      {{}, candidate("eligible", "d12", 12), true, std::nullopt, "12"},
      {installed(11, "d11"), candidate("eligible", "d12", 12), true, "11", "12"},
      {installed(11, "d11"), candidate("paused", "d12", 12), false, "11", "12"},
      {installed(11, "d11"), candidate("not_enrolled", "d12", 12), false, "11", "12"},
      {installed(11, "d11"), candidate("quarantined", "d12", 12), false, "11", "12"},
      {installed(12, "d12"), candidate("eligible", "dx", 12), false, "12", "12"},
      {installed(11, "d12"), candidate("eligible", "d12", 12), false, "11", "12"},
      {installed(std::nullopt, "d11"), candidate("eligible", "d12", 12), false, std::nullopt, "12"},
      {installed(7, "d7"), candidate("eligible", std::nullopt, std::nullopt), false, "7", "7"},
  };
  for (const auto& c : cases) {
    const auto s = compose_entry("g", "c", c.installed, c.snapshot, 5);
    EXPECT_EQ(s.has_update, c.update) << c.snapshot.rollout_verdict << " " << c.candidate;
    EXPECT_EQ(s.current_version, c.current);
    EXPECT_EQ(s.candidate_version, c.candidate);
    EXPECT_EQ(s.installed, c.installed.active.has_value());
    // Every case passes 5 as the check time, and it comes back unchanged as last_checked.
    EXPECT_EQ(s.last_checked, 5u);
  }
}

TEST(ComposeEntryTest, UnknownVerdictWordsReadAsUpToDate) {
  // Verdict words match exactly: paused passes through, but Eligible is unknown, so it shows as
  // up_to_date and offers no update.
  EXPECT_EQ(compose_entry("g", "c", {}, candidate("paused", {}, {}), {}).rollout_verdict, "paused");
  const auto odd = compose_entry("g", "c", {}, candidate("Eligible", "d", 1), {});
  EXPECT_EQ(odd.rollout_verdict, "up_to_date");
  EXPECT_FALSE(odd.has_update);
}

}  // namespace
}  // namespace launcher::checker
