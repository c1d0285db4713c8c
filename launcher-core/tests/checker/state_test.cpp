/*
 * Covers loading and saving update-checker.json in a state directory. A missing document loads as
 * a fresh state without being written. Unknown keys are skipped and absent members take their
 * defaults. A document that cannot be trusted is refused as an Io error whose first field names
 * the cause. Saving writes compact JSON with channel keys in sorted order and creates the
 * directory; when it fails, the previous document stays in place.
 */
#include "checker/state.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "install/store.hpp"
#include "support/temp_tree.hpp"

namespace launcher::checker {
namespace {

// Writes the document into a fresh tree and returns ok or the error's first field, checking along
// the way that every refusal is of kind Io.
std::string load_outcome(std::string_view document) {
  testing::TempTree tree;
  tree.file("update-checker.json", document);
  auto state = load_checker_state(tree.path());
  if (state) return "ok";
  EXPECT_EQ(state.error().kind(), CoreError::Kind::Io);
  return state.error().fields()[0];
}

TEST(CheckerStateTest, AMissingDocumentIsAFreshStateAndStaysMissing) {
  testing::TempTree tree;
  auto state = load_checker_state(tree.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->schema, 1u);
  EXPECT_TRUE(state->channels.empty());
  // A fresh roll lies in [0, 1) and is a whole number of millionths, as the steps check shows.
  EXPECT_GE(state->machine_roll, 0.0);
  EXPECT_LT(state->machine_roll, 1.0);
  const double steps = state->machine_roll * 1'000'000;
  EXPECT_NEAR(steps, std::round(steps), 1e-6);
  EXPECT_FALSE(tree.exists("update-checker.json"));
}

TEST(CheckerStateTest, ReadsSnapshotsWithTheirDefaults) {
  testing::TempTree tree;
  // Unknown members at either level are skipped, and a null installed_digest equals leaving it
  // out. A repeated channel key is accepted, with the later entry winning, so bava/live ends with
  // last_attempt 9. Channel keys are not checked against the game/channel form.
  tree.file("update-checker.json",
            R"({"machine_roll":0,"schema":1,"extra":true,"channels":{)"
            R"("ostrel/live":{"rollout_verdict":"eligible","installed_digest":null,"x":1},)"
            R"("bava/live":{},"bava/live":{"last_attempt":9},)"
            R"("Weird/Key/x":{"candidate_release_sequence":4}}})"
            "\n  ");
  auto state = load_checker_state(tree.path());
  ASSERT_TRUE(state) << state.error().debug();
  ChannelSnapshot eligible;
  eligible.rollout_verdict = "eligible";
  EXPECT_EQ(state->channels.at("ostrel/live"), eligible);
  EXPECT_EQ(state->channels.at("bava/live").last_attempt, 9u);
  EXPECT_EQ(state->channels.at("Weird/Key/x").candidate_release_sequence, 4u);
}

TEST(CheckerStateTest, RefusesWhatItCannotTrust) {
  EXPECT_EQ(load_outcome(R"({"schema":2,"machine_roll":0.5})"),
            "update-checker state has unsupported schema 2");
  // The roll must lie in [0, 1), so 1 and 1.0 are refused along with negatives.
  for (std::string_view roll : {"1", "1.0", "-0.5"}) {
    EXPECT_EQ(load_outcome(std::string(R"({"schema":1,"machine_roll":)") + std::string(roll) + "}"),
              "update-checker state carries an out-of-range machine roll")
        << roll;
  }
  // A missing roll, a repeated top-level key, trailing text and non-JSON all count as corruption,
  // unlike the repeated channel key above.
  for (std::string_view corrupt : {R"({"schema":1})", R"({"schema":1,"schema":1,"machine_roll":0})",
                                   R"({"schema":1,"machine_roll":0} x)", "not json"}) {
    const auto outcome = load_outcome(corrupt);
    EXPECT_TRUE(outcome.starts_with("update-checker state corrupt at ")) << outcome;
  }
}

TEST(CheckerStateTest, AnUnreadableDocumentIsAReadFailure) {
  testing::TempTree tree;
  // A directory in the document's place makes the read itself fail.
  tree.dir("update-checker.json");
  auto state = load_checker_state(tree.path());
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().fields()[0].starts_with("update-checker state read failed: "))
      << state.error().debug();
}

TEST(CheckerStateTest, SavesCompactInKeyOrderAndReadsBack) {
  testing::TempTree tree;
  install::InstallStore store(tree / "installs");
  CheckerState state;
  state.machine_roll = 0.123457;
  ChannelSnapshot held;
  held.candidate_digest = "d";
  held.candidate_release_sequence = 12;
  held.last_attempt = 7;
  state.channels["ostrel/live"] = held;
  state.channels["Weird/Key/x"] = {};
  state.channels["bava/live"] = {};
  // The state directory is made when missing.
  ASSERT_TRUE(save_checker_state(tree / "root", store, state));
  // Keys sort bytewise, so Weird/Key/x comes before bava/live. Absent optionals are left out,
  // while every defaulted member is written.
  EXPECT_EQ(tree.read("root/update-checker.json"),
            R"({"schema":1,"machine_roll":0.123457,"channels":{)"
            R"("Weird/Key/x":{"last_successful_check":0,"last_attempt":0,"backoff_until":0,)"
            R"("rollout_verdict":"up_to_date"},)"
            R"("bava/live":{"last_successful_check":0,"last_attempt":0,"backoff_until":0,)"
            R"("rollout_verdict":"up_to_date"},)"
            R"("ostrel/live":{"candidate_digest":"d","candidate_release_sequence":12,)"
            R"("last_successful_check":0,"last_attempt":7,"backoff_until":0,)"
            R"("rollout_verdict":"up_to_date"}}})");
  auto loaded = load_checker_state(tree / "root");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, state);

  // The aggregate order is schema, machine_roll, channels.
  ASSERT_TRUE(save_checker_state(tree / "root", store, CheckerState{1, 0.5, {}}));
  EXPECT_EQ(tree.read("root/update-checker.json"),
            R"({"schema":1,"machine_roll":0.5,"channels":{}})");
}

TEST(CheckerStateTest, SaveFailuresLeaveThePreviousDocument) {
  testing::TempTree tree;
  install::InstallStore store(tree / "installs");
  tree.file("blocked");
  // A regular file where the state directory should be makes the directory creation fail.
  const auto blocked = save_checker_state(tree / "blocked", store, CheckerState{});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().fields()[0].starts_with("update-checker dir create failed: "));

  tree.dir("root");
  tree.file("root/update-checker.json", R"({"schema":1,"machine_roll":0.25})");
  CheckerState bad;
  bad.machine_roll = std::nan("");
  // A NaN roll cannot be written as JSON, so the save is refused as a serialization error and the
  // old document is untouched.
  const auto refused = save_checker_state(tree / "root", store, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Serialization);
  EXPECT_EQ(tree.read("root/update-checker.json"), R"({"schema":1,"machine_roll":0.25})");
}

}  // namespace
}  // namespace launcher::checker
