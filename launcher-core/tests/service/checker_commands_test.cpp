// "check_updates" and the scheduler poll with the real service and update checker, against a real
// HTTPS server on 127.0.0.1 serving manifests and sidecars signed with keys made here, under a
// production trust store made at test time. URLs keep their production form: the update origin's
// host is routed to the server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "api/events.hpp"
#include "checker/state.hpp"
#include "client/ipc_client.hpp"
#include "crypto/sha256.hpp"
#include "install/activation_record.hpp"
#include "service/default_core_service.hpp"
#include "support/https_server.hpp"
#include "support/owner_fixtures.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"
#include "support/test_daemon.hpp"
#include "trust/store.hpp"

namespace launcher::service {
namespace {

using namespace std::chrono_literals;
using testing::Route;

// Every direct check and poll in this file runs at this one instant, so stored timestamps, backoff
// deadlines and expiry comparisons below are written as offsets from it.
constexpr std::uint64_t check_time = testing::test_now;

// Made once per test binary; each test sets every route it relies on.
testing::HttpsServer& update_server() {
  static testing::HttpsServer server;
  return server;
}
const testing::TestKey& production_key() {
  // The only key the genesis trust store in each CheckerWorld anchors; a sidecar made with
  // fixture_key fails against that store, as the wrongly signed case shows.
  static const testing::TestKey key = testing::TestKey::make("checker-root-01");
  return key;
}
const testing::TestKey& fixture_key() {
  static const testing::TestKey key = testing::TestKey::make("checker-fixture-01");
  return key;
}

// Holds the exact serialized manifest and its detached signature; digest hashes those same bytes,
// and the tests compare it with stored candidate digests and cached file names.
struct SignedManifest {
  std::string bytes;
  std::string sidecar;
  std::string digest() const { return crypto::sha256_hex(bytes); }
};

SignedManifest sign_manifest(std::string_view game, std::string_view channel,
                             std::uint64_t release_sequence, double rollout,
                             const testing::TestKey& key = production_key(),
                             std::uint64_t not_after = testing::test_not_after) {
  // Starts from the shared manifest_value fields for the key and the public flavor, then overrides
  // the fields these tests vary; only the expired case passes a not_after below check_time.
  auto value = testing::manifest_value(key.key_id, "public", release_sequence);
  value["game"] = game;
  value["channel"] = channel;
  value["rollout"] = rollout;
  value["not_after"] = not_after;
  SignedManifest out{value.dump(), ""};
  // Signs the dumped bytes themselves under the "ostrel-manifest-v1" label, so any later edit of
  // bytes leaves the sidecar stale.
  out.sidecar = key.sidecar("ostrel-manifest-v1", out.bytes);
  return out;
}

std::string manifest_path(std::string_view prefix, std::string_view game,
                          std::string_view channel) {
  // For example, prefix "" with ostrel/live gives "/ostrel/live/manifest.json" and prefix
  // "/fixture" gives "/fixture/ostrel/live/manifest.json"; the signature is served at the same
  // path plus ".sig".
  return std::string(prefix) + "/" + std::string(game) + "/" + std::string(channel) +
         "/manifest.json";
}

// Builds a fresh data directory with a production trust store and a service pointed at the shared
// update server, plus helpers to arrange routes and the stored roll and to inspect what the
// checker persisted.
struct CheckerWorld {
  testing::TempTree tree;
  owner::SharedOwnerState state = testing::fresh_shared_state();
  std::unique_ptr<DefaultCoreService> service;

  explicit CheckerWorld(bool dev = false, net::FetchTimings timings = {}) {
    auto anchor = trust::TrustAnchor::make(production_key().key_id, production_key().public_hex, 1);
    EXPECT_TRUE(anchor);
    // Written before the service is made from this directory, with production_key as its single
    // genesis anchor.
    EXPECT_TRUE(trust::TrustStoreCore::genesis(*anchor).save_to(tree / "trust-store.json"));
    service = std::make_unique<DefaultCoreService>(setup(dev, timings));
    // Every default target plus bava/beta starts withheld (404), so a target answers with a
    // manifest only where the test itself calls serve, never from a route left by an earlier test.
    for (const auto& [game, channel] : checker::default_targets()) withhold(game, channel);
    withhold("bava", "beta");
  }
  // Used by both the constructor and the protocol test, which rebuilds this same setup around the
  // daemon's own owner state; installs go under installs/ and fetches go to the local server with
  // the given timings.
  CoreServiceSetup setup(bool dev, net::FetchTimings timings = {}) const {
    return CoreServiceSetup::with_state_and_dir(state, tree.path(), dev)
        .with_install_root(tree / "installs")
        .with_fetch_config(update_server().fetch_config(timings));
  }

  void serve(std::string_view game, std::string_view channel, const SignedManifest& manifest,
             std::string_view prefix = "") {
    update_server().route(manifest_path(prefix, game, channel), Route::ok(manifest.bytes));
    update_server().route(manifest_path(prefix, game, channel) + ".sig",
                          Route::ok(manifest.sidecar));
  }
  void withhold(std::string_view game, std::string_view channel, std::string_view prefix = "") {
    // Both the manifest and its sidecar answer 404, which the backoff test uses as its "missing"
    // failure.
    Route missing = Route::ok("gone");
    missing.status = 404;
    update_server().route(manifest_path(prefix, game, channel), missing);
    update_server().route(manifest_path(prefix, game, channel) + ".sig", missing);
  }
  void set_roll(double roll) {
    // Overwrites the whole state document with schema 1, the given machine_roll and no channel
    // snapshots, so it must run before any check whose stored state matters; 0.2 is the roll most
    // tests use to sit under a 0.25 rollout.
    std::ofstream(tree / "update-checker.json")
        << R"({"schema":1,"machine_roll":)" << roll << R"(,"channels":{}})";
  }

  Result<api::CheckUpdatesResponse> check(api::CheckUpdatesRequest request = {},
                                          std::uint64_t now = check_time) {
    // Calls the implementation directly with an explicit clock, bypassing the protocol; the
    // default request, with no game or channel, checks every offered target.
    return service->check_updates_impl(request, now);
  }
  checker::ChannelSnapshot stored(const std::string& key) {
    // Reads the document back from disk, so the result reflects what the last check persisted; if
    // loading fails the test records a failure and gets an empty snapshot.
    auto loaded = checker::load_checker_state(tree.path());
    EXPECT_TRUE(loaded);
    return loaded ? loaded->channels[key] : checker::ChannelSnapshot{};
  }
  std::size_t update_events() const {
    std::size_t count = 0;
    for (const auto& event : testing::events_of(state)) {
      // Counts every UpdateAvailable event recorded in the owner state so far.
      count += std::holds_alternative<api::UpdateAvailable>(event) ? 1 : 0;
    }
    return count;
  }
  std::string file(std::string_view rel) const {
    // The "(absent)" marker lets a before/after comparison notice a file that was created or
    // removed, not only one whose content changed.
    return std::filesystem::exists(tree / rel) ? tree.read(rel) : std::string("(absent)");
  }
};

const api::UpdateSummary& summary_of(const api::CheckUpdatesResponse& response,
                                     std::string_view game, std::string_view channel) {
  for (const auto& summary : response.updates) {
    if (summary.game == game && summary.channel == channel) return summary;
  }
  // A sentinel with impossible game and channel, returned after ADD_FAILURE so the caller's field
  // comparisons still run and fail visibly instead of crashing.
  static const api::UpdateSummary none{"(none)", "(none)", {}, "", false, "", false, {}};
  ADD_FAILURE() << game << "/" << channel << " has no summary";
  return none;
}

std::vector<std::string> targets_of(const api::CheckUpdatesResponse& response) {
  std::vector<std::string> out;
  // Yields "game/channel" strings in response order, which the beta test compares as ordered
  // lists.
  for (const auto& summary : response.updates) out.push_back(summary.game + "/" + summary.channel);
  return out;
}

TEST(CheckerCommandsTest, OverTheProtocolAnEligibleCandidateIsAnnouncedOnce) {
  CheckerWorld w;
  // A roll of 0.2 is below ostrel's 0.25 rollout, so ostrel is eligible; bava's rollout of 0 makes
  // it paused.
  w.set_roll(0.2);
  const auto live = sign_manifest("ostrel", "live", 5, 0.25);
  w.serve("ostrel", "live", live);
  w.serve("bava", "live", sign_manifest("bava", "live", 3, 0.0));
  testing::DaemonOptions options;
  // The daemon supplies its own owner state; the rest of the setup matches the world's, so the
  // daemon's service shares the world's tree, trust store and update server.
  options.make_service = [&](owner::SharedOwnerState state) -> std::shared_ptr<CoreApi> {
    auto setup = w.setup(false);
    setup.state = std::move(state);
    return std::make_shared<DefaultCoreService>(std::move(setup));
  };
  testing::TempTree daemon_root;
  testing::TestDaemon d(options, &daemon_root.path());
  auto c = d.proven_client();
  // The client must wait for check_updates to complete, so the first response already holds the
  // verdicts read below.
  EXPECT_TRUE(client::waits_for_operation_completion("check_updates"));

  const auto first = c->request(d.token(), "check_updates", "{}", "check-1");
  ASSERT_EQ(first["success"], true) << first.dump();
  const auto& updates = first["data"]["updates"];
  // Targets in order; beta is not offered in production without access or an install.
  ASSERT_EQ(updates.size(), 2u) << updates.dump();
  EXPECT_EQ(updates[0]["game"], "ostrel");
  EXPECT_EQ(updates[0]["rollout_verdict"], "eligible");
  EXPECT_EQ(updates[0]["has_update"], true);
  EXPECT_EQ(updates[0]["candidate_version"], "5");
  EXPECT_TRUE(updates[0].contains("last_checked"));
  EXPECT_EQ(updates[1]["game"], "bava");
  EXPECT_EQ(updates[1]["rollout_verdict"], "paused");
  EXPECT_EQ(updates[1]["has_update"], false);

  std::vector<api::UpdateAvailable> announced;
  for (const auto& event : testing::events_of(d.state)) {
    if (const auto* e = std::get_if<api::UpdateAvailable>(&event)) announced.push_back(*e);
  }
  // Exactly one event, carrying the candidate digest and release sequence 5; paused bava announces
  // nothing.
  EXPECT_EQ(announced, (std::vector<api::UpdateAvailable>{{"ostrel", "live", live.digest(), 5}}));

  const auto second = c->request(d.token(), "check_updates", "{}", "check-2");
  ASSERT_EQ(second["success"], true) << second.dump();
  // The second check sees the same eligible candidate, and the count staying at one shows an
  // unchanged candidate is not announced again.
  EXPECT_EQ(second["data"]["updates"][0]["rollout_verdict"], "eligible");
  std::size_t count = 0;
  for (const auto& event : testing::events_of(d.state)) {
    count += std::holds_alternative<api::UpdateAvailable>(event) ? 1 : 0;
  }
  EXPECT_EQ(count, 1u);
  // Verified manifests are cached for the install that follows.
  EXPECT_TRUE(std::filesystem::exists(w.tree / "installs/ostrel/live/manifests" /
                                      (live.digest() + ".json")));
}

TEST(CheckerCommandsTest, RolloutVerdictsFromTheStoredRoll) {
  struct Case {
    double roll;
    bool early;
    double rollout;
    std::string verdict;
  };
  // Each row is roll, early enrollment, rollout and expected verdict: a roll equal to the rollout
  // (0.25 against 0.25) is not enrolled while 0.2 is, early enrollment admits 0.4 but not 0.6 at a
  // 0.25 rollout, a rollout of 0 pauses, and a rollout outside 0 to 1 fails the check.
  const Case cases[] = {
      {0.25, false, 0.25, "not_enrolled"}, {0.2, false, 0.25, "eligible"},
      {0.4, true, 0.25, "eligible"},       {0.6, true, 0.25, "not_enrolled"},
      {0.2, false, 0.0, "paused"},         {0.999999, false, 1.0, "eligible"},
      {0.2, false, 1.5, "check_failed"},   {0.2, false, -0.1, "check_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.roll) + " " + ::testing::PrintToString(c.rollout));
    // A fresh world for each row, so no snapshot or backoff carries over between cases.
    CheckerWorld w;
    w.set_roll(c.roll);
    if (c.early) {
      // The enrollment setting lives in the shared owner state and is changed under its mutex.
      std::lock_guard lock(w.state->mutex);
      w.state->state.settings.rollout_enrollment = api::RolloutEnrollment::early;
    }
    w.serve("ostrel", "live", sign_manifest("ostrel", "live", 6, c.rollout));
    const auto checked = w.check({"ostrel", "live", std::nullopt});
    ASSERT_TRUE(checked) << checked.error().debug();
    EXPECT_EQ(checked->updates[0].rollout_verdict, c.verdict);
    const auto stored = w.stored("ostrel/live");
    EXPECT_EQ(stored.rollout_verdict, c.verdict);
    // A candidate is stored for every verdict except check_failed, including paused and
    // not_enrolled.
    EXPECT_EQ(stored.candidate_release_sequence.has_value(), c.verdict != "check_failed");
  }
}

TEST(CheckerCommandsTest, FailedChecksKeepAHeldCandidateAndBackOff) {
  CheckerWorld w;
  w.set_roll(0.2);
  w.serve("ostrel", "live", sign_manifest("ostrel", "live", 7, 1.0));
  const api::CheckUpdatesRequest live{"ostrel", "live", std::nullopt};
  ASSERT_TRUE(w.check(live));
  // Release 7 held as an eligible candidate is the starting point every failure below must leave
  // intact.
  ASSERT_EQ(w.stored("ostrel/live").rollout_verdict, "eligible");

  const auto other_key = sign_manifest("ostrel", "live", 8, 1.0, fixture_key());
  auto wrongly_signed = sign_manifest("ostrel", "live", 8, 1.0);
  // Bytes signed by production_key paired with the fixture key's sidecar, so the signature cannot
  // verify against the trust store.
  wrongly_signed.sidecar = other_key.sidecar;
  const std::pair<std::string, std::function<void()>> failures[] = {
      {"missing", [&] { w.withhold("ostrel", "live"); }},
      {"one byte over the bound",
       [&] {
         w.serve("ostrel", "live", sign_manifest("ostrel", "live", 8, 1.0));
         // Replaces only the manifest route with 262,145 spaces, one byte over the bound named in
         // the case label; the sidecar route stays valid.
         update_server().route("/ostrel/live/manifest.json", Route::ok(std::string(262'145, ' ')));
       }},
      {"wrongly signed", [&] { w.serve("ostrel", "live", wrongly_signed); }},
      {"expired",
       [&] {
         // not_after is one second before check_time, so this otherwise valid manifest has expired
         // at the check.
         w.serve("ostrel", "live",
                 sign_manifest("ostrel", "live", 8, 1.0, production_key(), check_time - 1));
       }},
      {"below the raised floor",
       [&] { w.serve("ostrel", "live", sign_manifest("ostrel", "live", 6, 1.0)); }},
  };
  // Backoff starts at 1800 seconds and doubles with each consecutive failure: 1800, 3600, 7200,
  // 14400 and 28800 for the five cases in order.
  std::uint64_t wait = 1800;
  for (const auto& [name, arrange] : failures) {
    SCOPED_TRACE(name);
    arrange();
    const auto checked = w.check(live);
    ASSERT_TRUE(checked) << checked.error().debug();
    // A failed check keeps the held candidate's eligible verdict and version 7, while last_checked
    // still reports this attempt.
    EXPECT_EQ(checked->updates[0].rollout_verdict, "eligible");
    EXPECT_EQ(checked->updates[0].candidate_version, "7");
    EXPECT_EQ(checked->updates[0].last_checked, check_time);
    const auto stored = w.stored("ostrel/live");
    EXPECT_EQ(stored.candidate_release_sequence, 7u);
    // Every check here runs at check_time, so this shows last_successful_check is kept, not that
    // it stays at the first check's time.
    EXPECT_EQ(stored.last_successful_check, check_time);
    EXPECT_EQ(stored.backoff_until - stored.last_attempt, wait);
    wait *= 2;
  }

  // Without a candidate a failed check is "check_failed".
  const auto bava = w.check({"bava", "live", std::nullopt});
  ASSERT_TRUE(bava);
  EXPECT_EQ(bava->updates[0].rollout_verdict, "check_failed");
  // bava/live has been withheld since construction and holds no candidate, so its first failure
  // reports check_failed with the initial 1800-second backoff.
  EXPECT_EQ(w.stored("bava/live").backoff_until, check_time + 1800);
}

TEST(CheckerCommandsTest, AQuarantinedCandidateYieldsThePreviousGoodGeneration) {
  const auto candidate = sign_manifest("ostrel", "live", 9, 1.0);
  // Two distinct placeholder digests; only their difference from each other and from the candidate
  // matters.
  const std::string active_digest = testing::digest_of('a');
  const std::string previous_digest = testing::digest_of('b');
  struct Case {
    const char* name;
    std::optional<std::string> previous;
    bool previous_quarantined;
    std::optional<std::string> expected_candidate;
  };
  // The previous good generation becomes the stored candidate only when it exists, differs from
  // the quarantined candidate and is not quarantined itself; otherwise no candidate is stored.
  const Case cases[] = {
      {"previous good of another digest", previous_digest, false, previous_digest},
      {"previous good quarantined too", previous_digest, true, std::nullopt},
      {"previous good is the candidate", candidate.digest(), false, std::nullopt},
      {"no previous good", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerWorld w;
    w.set_roll(0.2);
    w.serve("ostrel", "live", candidate);
    install::ActivationRecord record;
    record.active = install::GenerationRef{active_digest, 2};
    if (c.previous) record.previous_good = install::GenerationRef{*c.previous, 1};
    // The served candidate stays quarantined until 86,400 seconds after check_time, so it is still
    // quarantined at the check.
    record.quarantine[candidate.digest()] = {{}, check_time + 86'400};
    if (c.previous_quarantined) record.quarantine[*c.previous] = {{}, check_time + 86'400};
    record.generation = 2;
    std::filesystem::create_directories(w.tree / "installs/ostrel/live");
    // The activation record makes active_digest the installed generation that the stored snapshot
    // reports.
    std::ofstream(w.tree / "installs/ostrel/live/activation.json")
        << install::encode_activation_record(record);

    const auto checked = w.check({"ostrel", "live", std::nullopt});
    ASSERT_TRUE(checked) << checked.error().debug();
    EXPECT_EQ(checked->updates[0].rollout_verdict, "quarantined");
    EXPECT_FALSE(checked->updates[0].has_update);
    const auto stored = w.stored("ostrel/live");
    EXPECT_EQ(stored.candidate_digest, c.expected_candidate);
    EXPECT_EQ(stored.installed_digest, active_digest);
    // No UpdateAvailable is raised, even when a previous good generation is held as the candidate.
    EXPECT_EQ(w.update_events(), 0u);
  }
}

TEST(CheckerCommandsTest, APollChecksOnlyDueTargetsAndAStopBeforeFetchingChangesNothing) {
  CheckerWorld w;
  // ostrel/live was attempted 600 seconds before check_time and is not due yet, while bava/live
  // has no snapshot and is due.
  std::ofstream(w.tree / "update-checker.json")
      << R"({"schema":1,"machine_roll":0.2,"channels":{"ostrel/live":{"last_attempt":)"
      << check_time - 600 << R"(}}})";
  w.serve("ostrel", "live", sign_manifest("ostrel", "live", 5, 1.0));
  w.serve("bava", "live", sign_manifest("bava", "live", 5, 1.0));
  auto& server = update_server();
  // Request counts are read before either poll, so only fetches made by the polls are compared.
  const auto ostrel_before = server.requests("/ostrel/live/manifest.json");
  const auto bava_before = server.requests("/bava/live/manifest.json");

  // With stop already set, the poll must return cancelled before fetching or writing anything.
  std::atomic<bool> stop = true;
  const std::string before = w.file("update-checker.json");
  EXPECT_EQ(w.service->run_scheduler_poll_until(check_time, stop),
            std::unexpected(CoreError::cancelled("scheduler-poll")));
  EXPECT_EQ(w.file("update-checker.json"), before);
  EXPECT_EQ(server.requests("/bava/live/manifest.json"), bava_before);

  stop = false;
  const auto polled = w.service->run_scheduler_poll_until(check_time, stop);
  ASSERT_TRUE(polled) << polled.error().debug();
  // ostrel/live, which is not due, gets no fetch; bava/live gets exactly one.
  EXPECT_EQ(server.requests("/ostrel/live/manifest.json"), ostrel_before);
  EXPECT_EQ(server.requests("/bava/live/manifest.json"), bava_before + 1);
  ASSERT_EQ(polled->size(), 2u);
  // The target that was not due keeps its stored snapshot and reports its last attempt.
  EXPECT_EQ((*polled)[0].last_checked, check_time - 600);
  // A snapshot holding only last_attempt reports up_to_date.
  EXPECT_EQ((*polled)[0].rollout_verdict, "up_to_date");
  EXPECT_EQ((*polled)[1].rollout_verdict, "eligible");
  EXPECT_EQ(w.stored("ostrel/live").last_attempt, check_time - 600);
  // The single event comes from bava/live, the only target fetched.
  EXPECT_EQ(w.update_events(), 1u);
}

TEST(CheckerCommandsTest, ADamagedStateDocumentStaysAndFailsEveryReader) {
  CheckerWorld w;
  // A truncated JSON document, which every reader below must leave in place.
  w.tree.file("update-checker.json", "{\"schema\":1,");
  std::atomic<bool> stop = false;
  const auto check = w.check();
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().fields()[0].starts_with("update-checker state corrupt at "));
  // The poll and list_games fail with the very error check_updates gave, so the corrupt state
  // blocks all three instead of being reset.
  EXPECT_EQ(w.service->run_scheduler_poll_until(check_time, stop).error(), check.error());
  EXPECT_EQ(w.service->list_games().error(), check.error());
  EXPECT_EQ(w.file("update-checker.json"), "{\"schema\":1,");
}

TEST(CheckerCommandsTest, TheSnapshotReportsStoredState) {
  CheckerWorld w;
  w.set_roll(0.2);
  w.serve("ostrel", "live", sign_manifest("ostrel", "live", 5, 1.0));
  // Checked 30 seconds before check_time, so the snapshot's last_checked can only come from the
  // stored check.
  ASSERT_TRUE(w.check({"ostrel", "live", std::nullopt}, check_time - 30));
  const auto snapshot = w.service->snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->updates.size(), 2u);
  EXPECT_EQ(snapshot->updates[0].rollout_verdict, "eligible");
  EXPECT_EQ(snapshot->updates[0].last_checked, check_time - 30);
  EXPECT_EQ(snapshot->updates[1].game, "bava");
  // bava/live was never checked, so it reports up_to_date with no last_checked.
  EXPECT_EQ(snapshot->updates[1].rollout_verdict, "up_to_date");
  EXPECT_EQ(snapshot->updates[1].last_checked, std::nullopt);
}

TEST(CheckerCommandsTest, FixturesAreDevelopmentOnlyAndNeverSaveTrustOrCache) {
  const auto fixture_manifest = sign_manifest("ostrel", "live", 4, 1.0, fixture_key());
  // The origin's path "/fixture" is the route prefix given to serve below.
  const std::string origin = "https://mirror.example/fixture";
  const auto fixture = [&](std::optional<std::string> key_id,
                           std::optional<std::string> public_hex) {
    return api::CheckUpdatesRequest{
        "ostrel", "live",
        api::CheckUpdatesFixture{origin, std::move(key_id), std::move(public_hex)}};
  };
  {
    // Refused before the state is read: a damaged document does not show.
    CheckerWorld w;
    // This document would fail any state read; getting the refusal below rather than a corruption
    // error shows production mode rejects fixtures first.
    w.tree.file("update-checker.json", "damaged");
    const auto refused = CoreError::invalid_argument(
        "check_updates", "fixture trust anchors are dev-only; refused in production mode");
    EXPECT_EQ(w.check(fixture(std::nullopt, std::nullopt)), std::unexpected(refused));
    EXPECT_EQ(w.check(fixture(fixture_key().key_id, fixture_key().public_hex)),
              std::unexpected(refused));
  }
  CheckerWorld w(/*dev=*/true);
  w.set_roll(0.2);
  // Served under the /fixture prefix and signed by the fixture key, which the production trust
  // store does not hold.
  w.serve("ostrel", "live", fixture_manifest, "/fixture");
  const std::string trust_before = w.file("trust-store.json");

  const auto explicit_anchor = w.check(fixture(fixture_key().key_id, fixture_key().public_hex));
  ASSERT_TRUE(explicit_anchor) << explicit_anchor.error().debug();
  EXPECT_EQ(explicit_anchor->updates[0].rollout_verdict, "eligible");
  // Accepted under the request's own anchor, and the stored candidate is the fixture manifest's
  // digest.
  EXPECT_EQ(w.stored("ostrel/live").candidate_digest, fixture_manifest.digest());

  // Without keys the developer test anchor is the trust: this key is not it.
  const auto test_anchor = w.check(fixture(std::nullopt, std::nullopt));
  ASSERT_TRUE(test_anchor) << test_anchor.error().debug();
  // Verification fails here: last_successful_check stays from the previous call while
  // backoff_until moves past check_time.
  EXPECT_EQ(w.stored("ostrel/live").last_successful_check, check_time);
  EXPECT_GT(w.stored("ostrel/live").backoff_until, check_time);

  // Supplying only the key id is refused outright as an invalid argument.
  EXPECT_EQ(
      w.check(fixture(fixture_key().key_id, std::nullopt)),
      std::unexpected(CoreError::invalid_argument(
          "check_updates", "key_id and public_key_hex must be supplied together or not at all")));
  // None of the fixture checks added an anchor to the trust store or cached a manifest under
  // installs.
  EXPECT_EQ(w.file("trust-store.json"), trust_before);
  EXPECT_FALSE(std::filesystem::exists(w.tree / "installs/ostrel/live/manifests"));
}

TEST(CheckerCommandsTest, BetaIsCheckedOnlyWhereItIsOffered) {
  CheckerWorld w;
  w.set_roll(0.2);
  const auto checked_targets = [&](api::CheckUpdatesRequest request) {
    const auto checked = w.check(std::move(request));
    EXPECT_TRUE(checked) << checked.error().debug();
    return checked ? targets_of(*checked) : std::vector<std::string>{};
  };
  using Targets = std::vector<std::string>;
  // With no access file and no beta install, only the live channels are checked, in target order.
  EXPECT_EQ(checked_targets({}), (Targets{"ostrel/live", "bava/live"}));
  // Naming a game or a channel filters nothing.
  EXPECT_EQ(checked_targets({"ostrel", std::nullopt, std::nullopt}),
            (Targets{"ostrel/live", "ostrel/beta"}));
  EXPECT_EQ(checked_targets({std::nullopt, "beta", std::nullopt}),
            (Targets{"ostrel/beta", "bava/beta"}));
  w.tree.file("beta-access");
  EXPECT_EQ(checked_targets({}), (Targets{"ostrel/live", "ostrel/beta", "bava/live", "bava/beta"}));
  std::filesystem::remove(w.tree / "beta-access");
  // A version directory under ostrel/beta is enough to offer ostrel/beta; bava/beta stays
  // unoffered.
  std::filesystem::create_directories(w.tree / "installs/ostrel/beta/versions/x");
  EXPECT_EQ(checked_targets({}), (Targets{"ostrel/live", "ostrel/beta", "bava/live"}));
}

TEST(CheckerCommandsTest, AStalledServerFailsOnlyItsTarget) {
  net::FetchTimings timings;
  // Short, yet long enough for a TLS exchange on a loaded sanitizer machine.
  timings.head = 1500ms;
  timings.stall = 1500ms;
  CheckerWorld w(/*dev=*/false, timings);
  w.set_roll(0.2);
  // The manifest's response headers are held for 5 seconds, past the 1500 ms head limit, so
  // ostrel/live fails.
  auto withheld_head = Route::ok(sign_manifest("ostrel", "live", 5, 1.0).bytes);
  withheld_head.head_delay = 5s;
  w.serve("ostrel", "live", sign_manifest("ostrel", "live", 5, 1.0));
  update_server().route("/ostrel/live/manifest.json", withheld_head);
  const auto beta = sign_manifest("ostrel", "beta", 5, 1.0);
  w.serve("ostrel", "beta", beta);
  Route paused = Route::ok("");
  // The beta sidecar is sent as 10 bytes and then the rest, with a 5-second pause past the 1500 ms
  // stall limit, so ostrel/beta fails.
  paused.chunks = {beta.sidecar.substr(0, 10), beta.sidecar.substr(10)};
  paused.pause = 5s;
  update_server().route("/ostrel/beta/manifest.json.sig", paused);
  // Pauses under the stall limit, longer than it together: no overall deadline.
  const auto bava = sign_manifest("bava", "live", 5, 1.0);
  w.serve("bava", "live", bava);
  Route dripped = Route::ok("");
  // Chunks are size/4+1 bytes, so there are at most four; for example, a 1000-byte manifest gives
  // 251, 251, 251 and 247 bytes.
  for (std::size_t at = 0; at < bava.bytes.size(); at += bava.bytes.size() / 4 + 1) {
    dripped.chunks.push_back(bava.bytes.substr(at, bava.bytes.size() / 4 + 1));
  }
  dripped.pause = 600ms;
  update_server().route("/bava/live/manifest.json", dripped);

  // beta-access offers both beta channels; bava/beta is still withheld from construction.
  w.tree.file("beta-access");
  const auto checked = w.check();
  ASSERT_TRUE(checked) << checked.error().debug();
  // Each slow target fails on its own, while bava/live, fetched in the same check, still succeeds.
  EXPECT_EQ(summary_of(*checked, "ostrel", "live").rollout_verdict, "check_failed");
  EXPECT_EQ(summary_of(*checked, "ostrel", "beta").rollout_verdict, "check_failed");
  EXPECT_EQ(summary_of(*checked, "bava", "live").rollout_verdict, "eligible");
}

}  // namespace
}  // namespace launcher::service
