// The pure rules of an update check: when a target is due, how a failed check backs off, which
// origins and targets a request may name.
#include <gtest/gtest.h>

#include "checker/apply.hpp"
#include "checker/fetch_due.hpp"
#include "checker/origin.hpp"
#include "checker/targets.hpp"
#include "support/temp_tree.hpp"

namespace launcher::checker {
namespace {

constexpr std::uint64_t now = 1'000'000;

// Builds a snapshot with only the attempt time and the back-off end set; a last_attempt of 0 reads
// as never attempted.
ChannelSnapshot attempted(std::uint64_t last_attempt, std::uint64_t backoff_until = 0) {
  ChannelSnapshot snapshot;
  snapshot.last_attempt = last_attempt;
  snapshot.backoff_until = backoff_until;
  return snapshot;
}

TEST(CheckScheduleTest, DueRule) {
  struct Case {
    const char* name;
    std::optional<ChannelSnapshot> snapshot;
    std::uint32_t poll_minutes;
    bool force;
    bool due;
  };
  // The interval is poll_minutes times 60 s, and 0 minutes still waits 60 s. A target is due at
  // exactly that age: 1800 s ago is due for 30 minutes, 1799 s is not. A back-off ending after now
  // blocks even a stale target, while one ending at now does not. An attempt stamped in the future
  // is never due, and force overrides both the interval and the back-off.
  const Case cases[] = {
      {"never seen", std::nullopt, 30, false, true},
      {"never attempted", attempted(0), 30, false, true},
      {"60 s ago with 0 minutes", attempted(now - 60), 0, false, true},
      {"59 s ago with 0 minutes", attempted(now - 59), 0, false, false},
      {"1799 s ago with 30 minutes", attempted(now - 1799), 30, false, false},
      {"1800 s ago with 30 minutes", attempted(now - 1800), 30, false, true},
      {"backed off one more second", attempted(now - 7200, now + 1), 30, false, false},
      {"at the end of the back-off", attempted(now - 7200, now), 30, false, true},
      {"clock went back", attempted(now + 100), 30, false, false},
      {"forced", attempted(now - 1, now + 10), 30, true, true},
  };
  for (const auto& c : cases) {
    // A target that was never seen is passed as a null snapshot.
    EXPECT_EQ(is_due(c.snapshot ? &*c.snapshot : nullptr, c.poll_minutes, now, c.force), c.due)
        << c.name;
  }
}

TEST(CheckScheduleTest, FailedChecksBackOffDoublingToTheCap) {
  ChannelSnapshot never;
  // The first failure with a 0-minute interval waits 60 s and marks the verdict check_failed. A
  // second failure doubles the window from 60 s to 120 s, counted from the new attempt.
  auto first = record_failure(never, 0, now);
  EXPECT_EQ(first.backoff_until - first.last_attempt, 60u);
  EXPECT_EQ(first.rollout_verdict, "check_failed");
  auto second = record_failure(first, 0, now + 60);
  EXPECT_EQ(second.last_attempt, now + 60);
  EXPECT_EQ(second.backoff_until, now + 60 + 120);

  // Here the previous window is 1,000,000 s, so doubling would give 2,000,000 s; the result is
  // held at 1,814,400 s, which is 21 days.
  EXPECT_EQ(record_failure(attempted(now - 1'000'000, now), 30, now).backoff_until,
            now + 1'814'400);
  // Near the end of time the sums saturate instead of wrapping.
  const auto saturated = record_failure(attempted(0, UINT64_MAX), 30, UINT64_MAX - 5);
  EXPECT_EQ(saturated.backoff_until, UINT64_MAX);

  ChannelSnapshot held = attempted(now - 10);
  held.candidate_digest = "d";
  held.rollout_verdict = "eligible";
  // With no back-off running, the wait is one poll interval: 1800 s for 30 minutes. The failure
  // keeps the candidate digest and the eligible verdict.
  const auto kept = record_failure(held, 30, now);
  EXPECT_EQ(kept.rollout_verdict, "eligible");
  EXPECT_EQ(kept.candidate_digest, "d");
  EXPECT_EQ(kept.backoff_until, now + 1800);
}

TEST(CheckScheduleTest, OriginsThatMayBeChecked) {
  // Plain http with a port, path and query is accepted. Any user info, with or without a password,
  // is refused.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://client.ostrel.example", ""},
      {"http://127.0.0.1:8080/base/?q=1", ""},
      {"ftp://client.ostrel.example", "update endpoint origin scheme must be http(s)"},
      {"https://user:pw@client.ostrel.example",
       "update endpoint origin must not embed credentials"},
      {"https://user@client.ostrel.example", "update endpoint origin must not embed credentials"},
  };
  for (const auto& [origin, refusal] : cases) {
    const auto checked = check_origin(origin);
    if (refusal.empty()) {
      EXPECT_TRUE(checked) << origin;
    } else {
      EXPECT_EQ(checked,
                std::unexpected(CoreError::invalid_argument("check_updates", std::string(refusal))))
          << origin;
    }
  }
  // A string with no scheme, one with no host, and an empty string all fail to parse and are
  // reported under the same prefix.
  for (std::string_view unparsable : {"client.ostrel.example", "https://", ""}) {
    const auto checked = check_origin(unparsable);
    ASSERT_FALSE(checked) << unparsable;
    EXPECT_TRUE(
        checked.error().field("message").starts_with("update endpoint origin does not parse: "))
        << checked.error().debug();
  }
}

TEST(CheckScheduleTest, TargetsOfARequest) {
  testing::TempTree tree;
  const CheckerState state;
  using Opt = std::optional<std::string>;
  const auto resolved = [&](Opt game, Opt channel) {
    return resolve_targets(game, channel, tree / "installs", state);
  };
  // No game and no channel gives the defaults. A channel alone is paired with each default game,
  // and a game alone gets live and beta. When both are given the result is that single pair, even
  // for a game outside the defaults. When both ids are unsafe, the game is the one reported.
  EXPECT_EQ(resolved(std::nullopt, std::nullopt), default_targets());
  EXPECT_EQ(resolved(std::nullopt, "beta"),
            (std::vector<Target>{{"ostrel", "beta"}, {"bava", "beta"}}));
  EXPECT_EQ(resolved("bava", std::nullopt),
            (std::vector<Target>{{"bava", "live"}, {"bava", "beta"}}));
  EXPECT_EQ(resolved("newgame", "nightly"), (std::vector<Target>{{"newgame", "nightly"}}));
  const auto refused = [](std::string what) {
    return std::unexpected(
        CoreError::invalid_argument("check_updates", what + " is not a safe id"));
  };
  EXPECT_EQ(resolved("Ostrel", "Live"), refused("game"));
  EXPECT_EQ(resolved(std::nullopt, "a/b"), refused("channel"));
}

}  // namespace
}  // namespace launcher::checker
