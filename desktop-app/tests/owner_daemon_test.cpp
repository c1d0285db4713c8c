// The built executable as an owner daemon on a temporary data root, driven through the client
// session the window uses: real processes, real loopback connections, real signals.
#include "owner_daemon.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "api/events.hpp"
#include "api/games.hpp"
#include "api/install.hpp"
#include "api/instances.hpp"
#include "api/news.hpp"
#include "api/settings.hpp"
#include "api/snapshot.hpp"
#include "catalog/pipeline.hpp"
#include "catalog/syntax.hpp"
#include "client/session.hpp"
#include "codec/error_json.hpp"
#include "crypto/ed25519.hpp"
#include "owner/discovery.hpp"
#include "owner/lock.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/owner_session.hpp"

namespace launcher::app {
namespace {

using json = nlohmann::ordered_json;
using testing::DaemonProcess;
using testing::TempDir;

// Every wait for an event in these tests shares the same bound.
constexpr auto event_wait = testing::sign_limit;

// Each test gets its own temporary folder. The data root lives at root/ inside it and is shared by
// every daemon the test starts.
class OwnerDaemonTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return dir_.path() / "root"; }

  // None when the process could not be started.
  std::optional<DaemonProcess> start_daemon(std::vector<std::string> extra = {}) {
    // A numbered stderr file per start (daemon-0.err, daemon-1.err, ...), so a restarted daemon
    // does not overwrite the earlier one's output.
    return DaemonProcess::start(::launcher::testing::build_paths::launcher_exe, root(),
                                dir_.path() / ("daemon-" + std::to_string(started_++) + ".err"),
                                std::move(extra));
  }

  // Records a non-fatal failure and returns null when no session could be made, so callers can
  // `ASSERT_TRUE` the result.
  std::shared_ptr<client::OwnerSession> connect() {
    auto session = testing::connect_session(root(), std::string(ipc_flavor));
    EXPECT_TRUE(session) << session.error().message();
    return session ? *session : nullptr;
  }

  // Stops the daemon with `signal` and checks what a clean end leaves: exit code 0, no discovery
  // file, a free owner lock.
  void stop_cleanly(DaemonProcess& daemon, int signal = SIGTERM) {
    // An empty status means the process did not end within `stop`'s wait.
    auto status = daemon.stop(signal);
    ASSERT_TRUE(status) << "the daemon did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << daemon.stderr_text();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << daemon.stderr_text();
    // A clean end removes the discovery file that clients use to find the daemon.
    EXPECT_FALSE(std::filesystem::exists(root() / owner::discovery_file_name));
    // The outer result fails only on an error. An empty inner value means another holder still has
    // the lock, so getting the lock here is what proves it was freed.
    auto lock = owner::OwnerLock::try_acquire(root());
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->has_value()) << "the owner lock is still held";
  }

  TempDir dir_;
  int started_ = 0;
};

// On a timeout, records a failure and returns a default event, so the caller's comparisons fail
// instead of reading an empty optional.
api::SequencedEvent next_event(client::ManagedSubscription& subscription) {
  auto got = subscription.events().recv(net::Deadline::after(event_wait));
  EXPECT_TRUE(got.item) << "no event arrived";
  return got.item.value_or(api::SequencedEvent{});
}

// Settings written through one daemon are read back from a second daemon started on the same root.
TEST_F(OwnerDaemonTest, SettingsSurviveADaemonRestart) {
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon);
  auto session = connect();
  ASSERT_TRUE(session);
  auto fresh =
      session->invoke_once<api::GetSettingsResponse>("get_settings", std::nullopt, json::object());
  ASSERT_TRUE(fresh) << fresh.error().message();
  // Compares only the settings part of the response with the defaults.
  EXPECT_EQ(static_cast<const api::LauncherSettings&>(*fresh), api::default_settings());

  auto changed = session->invoke_once<api::SetSettingsResponse>(
      "set_settings", std::nullopt, json::parse(R"({"tray_on_close": false, "poll_minutes": 45})"));
  ASSERT_TRUE(changed) << changed.error().message();
  // The keys come back in a different order from the request: "poll_minutes" before
  // "tray_on_close", here alphabetical.
  EXPECT_EQ(changed->updated_keys, (std::vector<std::string>{"poll_minutes", "tray_on_close"}));
  stop_cleanly(*daemon);

  auto again = start_daemon();
  ASSERT_TRUE(again);
  // The session has to find the new daemon before it can send commands again.
  ASSERT_TRUE(session->refresh()) << "the session did not find the new daemon";
  auto kept =
      session->invoke_once<api::GetSettingsResponse>("get_settings", std::nullopt, json::object());
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->poll_minutes, 45u);
  EXPECT_FALSE(kept->tray_on_close);
  // The second stop uses SIGINT, so both termination signals are shown to end the daemon cleanly.
  stop_cleanly(*again, SIGINT);
}

// After a restart, resuming with the old epoch gives a snapshot of the current state, and the live
// stream continues right after its cursor.
TEST_F(OwnerDaemonTest, EventsFollowTheDaemonAcrossARestart) {
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon);
  auto session = connect();
  ASSERT_TRUE(session);
  auto first = session->subscribe_resume(0, std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  // Subscribing from 0 with no epoch asks for the live stream only.
  EXPECT_FALSE(first->snapshot());  // no resume point: nothing to replace

  ASSERT_TRUE(session->invoke_once<api::SetSettingsResponse>(
      "set_settings", std::nullopt, json::parse(R"({"per_game": {}, "poll_minutes": 60})")));
  const auto changed = next_event(*first);
  EXPECT_EQ(changed.epoch, first->epoch());
  // An empty `per_game` still counts as an updated key, listed next to "poll_minutes".
  EXPECT_EQ(changed.event, api::CoreEvent(api::SettingsChanged{{"poll_minutes", "per_game"}}));
  // Epoch and sequence of the last event seen are the resume point handed to the next daemon.
  const std::string old_epoch = changed.epoch;
  const std::uint64_t last_seen = changed.sequence;
  stop_cleanly(*daemon);
  // The old stream ends with its daemon.
  EXPECT_EQ(first->events().recv(net::Deadline::after(event_wait)).status,
            client::ClientEventReceiver::Status::ended);

  auto again = start_daemon();
  ASSERT_TRUE(again);
  // The old epoch no longer exists, so the daemon cannot replay from `last_seen`. The test expects
  // a new epoch with a snapshot instead.
  auto resumed = session->subscribe_resume(last_seen, old_epoch);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_NE(resumed->epoch(), old_epoch);
  ASSERT_TRUE(resumed->snapshot()) << "a new epoch must come with a snapshot";
  EXPECT_EQ(resumed->snapshot()->epoch, resumed->epoch());
  EXPECT_EQ(resumed->snapshot()->settings.poll_minutes, 60u);
  // The snapshot's cursor is where the live stream starts, so no event is missed or repeated
  // between them.
  EXPECT_EQ(resumed->snapshot()->cursor, resumed->cursor());

  ASSERT_TRUE(session->invoke_once<api::SetSettingsResponse>(
      "set_settings", std::nullopt, json::parse(R"({"download_bandwidth_limit_kbps": 250})")));
  const auto next = next_event(*resumed);
  EXPECT_EQ(next.epoch, resumed->epoch());
  // The first live event follows the snapshot directly: with cursor N, this change carries
  // sequence N + 1.
  EXPECT_EQ(next.sequence, resumed->cursor() + 1);
  EXPECT_EQ(next.event, api::CoreEvent(api::SettingsChanged{{"download_bandwidth_limit_kbps"}}));
  stop_cleanly(*again);
}

// "ok" or the error's compact JSON.
template <class R>
std::string outcome(client::OwnerSession& session, std::string_view command,
                    std::string_view params) {
  auto r = session.invoke_once<R>(command, std::nullopt, json::parse(params));
  return r ? "ok" : codec::to_text(r.error());
}

// A production daemon answers every command over the wire, either with a result or with a typed
// error.
TEST_F(OwnerDaemonTest, EveryCommandIsAnsweredOverTheWire) {
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon);
  auto session = connect();
  ASSERT_TRUE(session);

  auto games = session->invoke_safe<api::ListGamesResponse>("list_games", json::object());
  ASSERT_TRUE(games) << games.error().message();
  // The catalog lists both games, each with the single "live" channel, in this order.
  EXPECT_EQ(codec::to_text(*games),
            R"({"games":[{"id":"ostrel","name":"ostrel","channels":["live"]},)"
            R"({"id":"bava","name":"bava","channels":["live"]}]})");
  auto snapshot = session->invoke_safe<api::SnapshotResponse>("snapshot", json::object());
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->epoch, session->client().info().epoch);
  EXPECT_EQ(snapshot->updates.size(), 2u);
  auto instances =
      session->invoke_once<api::ListInstancesResponse>("list_instances", std::nullopt, json());
  ASSERT_TRUE(instances);
  EXPECT_TRUE(instances->instances.empty());

  struct Case {
    std::string_view command;
    std::string_view params;
    std::string expected;
  };
  // The errors cover a range check (1 to 1440), a missing field, a case-sensitive command name
  // ("Launch"), a profile id that must start lowercase, an unknown instance, dev-only commands and
  // fixtures refused in production, and cancelling an unknown operation, which succeeds.
  const Case cases[] = {
      {"set_settings", R"({"poll_minutes": 0})",
       R"({"error":"InvalidArgument","details":{"command":"set_settings",)"
       R"("message":"poll_minutes must be between 1 and 1440, got 0"}})"},
      {"launch", "{}",
       R"({"error":"InvalidArgument","details":{"command":"launch","message":"missing field `game`"}})"},
      {"Launch", "{}",
       R"({"error":"InvalidArgument","details":{"command":"Launch","message":"Unknown command: Launch"}})"},
      {"launch", R"({"game": "ostrel", "channel": "live", "profile": "Main"})",
       R"({"error":"InvalidArgument","details":{"command":"launch","message":)"
       R"("profile id must start with a lowercase ASCII letter or digit: \"Main\""}})"},
      {"focus_instance", R"({"instance_id": "inst-x"})",
       R"({"error":"NotFound","details":{"entity":"instance","id":"inst-x"}})"},
      {"dev.watch", "{}",
       R"({"error":"DevCommandRefused","details":{"command":"dev.watch",)"
       R"("reason":"dev diagnostics disabled in production mode; require explicit --dev mode"}})"},
      {"cancel_operation", R"({"operation_id": "op-1"})", "ok"},
      {"check_updates", R"({"fixture": {"origin": "https://mirror.example"}})",
       R"({"error":"InvalidArgument","details":{"command":"check_updates",)"
       R"("message":"fixture trust anchors are dev-only; refused in production mode"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<json>(*session, c.command, c.params), c.expected) << c.command;
  }
  // Sent again to read the reply's text: an unknown operation is answered, not rejected.
  auto cancel = session->invoke_once<api::CancelOperationResponse>(
      "cancel_operation", std::nullopt, json::parse(R"({"operation_id": "op-1"})"));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->message, "no such operation");

  // Nothing is cached for that release, so there is nothing to install.
  auto install = session->invoke_once<json>(
      "install_update", std::nullopt,
      json::parse(R"({"game":"ostrel","channel":"live","version":"latest"})"));
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().kind(), CoreError::Kind::NotFound) << install.error().message();
  // No news was ever fetched: the cache answers with nothing.
  auto news = session->invoke_once<api::GetNewsResponse>("get_news", std::nullopt, json::object());
  ASSERT_TRUE(news) << news.error().message();
  EXPECT_TRUE(news->items.empty());
  stop_cleanly(*daemon);
}

// A manifest signed for the test with a key made here, written beside its sidecar.
struct SignedManifestFiles {
  // A new random seed per object, so the key id names a different key on every run. Only an
  // explicit anchor from `public_hex` can make the signature trusted.
  crypto::Ed25519Seed seed = crypto::ed25519_random_seed();
  std::string key_id = "fixture-root-01";
  std::string public_hex;
  std::filesystem::path manifest;
  std::filesystem::path sidecar;

  // The key id inside the signed payload is a separate argument from the sidecar's `key_id`, so
  // the two can be made to differ. Here both are "fixture-root-01".
  SignedManifestFiles(const std::filesystem::path& dir, std::string_view key_id_in_payload) {
    const auto pub = crypto::ed25519_public_from_seed(seed);
    // 32 public key bytes become 64 lowercase hex characters.
    public_hex =
        catalog::to_lower_hex(std::string_view(reinterpret_cast<const char*>(pub.data()), 32));
    // 64 hex characters, the shape of a SHA-256 hex digest, used for every digest field. No file
    // is checked against them here.
    const std::string d(64, 'a');
    const json payload_value = {
        {"schema", 1},
        {"purpose", "game-manifest"},
        {"game", "ostrel"},
        {"channel", "live"},
        {"flavor", "staff"},
        {"release_sequence", 1},
        {"not_after", 4'000'000'000ull},
        {"key_id", std::string(key_id_in_payload)},
        {"news", {{"feed_url", "x"}}},
        {"platforms",
         json::array(
             {{{"os", "macos"},
               {"arch", "x86_64"},
               {"main_class", "M"},
               {"runtime",
                {{"version", "17.0.1"},
                 {"url", "u"},
                 {"sha256", d},
                 {"size", 1},
                 {"files", json::array({{{"name", "bin/java"}, {"sha256", d}, {"size", 1}},
                                        {{"name", "release"}, {"sha256", d}, {"size", 1}}})}}}}})}};
    // Serialized once: the bytes signed are the exact bytes written to manifest.json, so verifying
    // the file's bytes reproduces the message.
    const std::string payload = payload_value.dump();
    // The signature covers the role-bound detached message built from the payload, not the payload
    // alone.
    const auto signature = crypto::ed25519_sign(
        seed, catalog::detached_signing_message(catalog::manifest_role, payload));
    // The sidecar names the algorithm, the key id and the context the message was built with. The
    // 64-byte signature becomes 128 hex characters.
    const json sidecar_value = {
        {"algorithm", "ed25519-sha256"},
        {"key_id", key_id},
        {"context", std::string(catalog::manifest_role)},
        {"signature", catalog::to_lower_hex(
                          std::string_view(reinterpret_cast<const char*>(signature.data()), 64))}};
    manifest = dir / "manifest.json";
    sidecar = dir / "manifest.sig";
    // The temporary streams close at the end of each statement, so both files are complete before
    // any request is sent.
    std::ofstream(manifest) << payload;
    std::ofstream(sidecar) << sidecar_value.dump();
  }

  // `extra` is inserted before the closing brace, so it must begin with a comma, as `anchor` does.
  std::string request(std::string extra = "") const {
    return R"({"bytes_path":")" + manifest.string() + R"(","sig_path":")" + sidecar.string() +
           R"(","expected_game":"ostrel","expected_channel":"live","expected_flavor":"staff")" +
           extra + "}";
  }
};

// In development mode, manifest verification and catalog validation answer document problems with
// `valid:false` and a reason, and bad parameters with InvalidArgument.
TEST_F(OwnerDaemonTest, DocumentCommandsInDevelopmentMode) {
  std::filesystem::create_directories(dir_.path() / "docs");
  const SignedManifestFiles files(dir_.path() / "docs", "fixture-root-01");
  const std::string anchor =
      R"(,"key_id":"fixture-root-01","public_key_hex":")" + files.public_hex + "\"";
  auto daemon = start_daemon({"--dev"});
  ASSERT_TRUE(daemon);
  auto session = connect();
  ASSERT_TRUE(session);

  const auto verify = [&](const std::string& params) {
    auto r = session->invoke_once<json>("dev.verify_manifest", std::nullopt, json::parse(params));
    return r ? r->dump() : codec::to_text(r.error());
  };
  // Under the developer test anchor, a manifest signed by another key is an answer.
  EXPECT_EQ(verify(files.request()), R"({"valid":false,"reason":"untrusted-key"})");
  EXPECT_EQ(verify(files.request(anchor)), R"({"valid":true})");
  // Expected os and arch are matched regardless of case: "MACOS"/"X86_64" pass against
  // "macos"/"x86_64".
  EXPECT_EQ(verify(files.request(anchor + R"(,"expected_os":"MACOS","expected_arch":"X86_64")")),
            R"({"valid":true})");
  EXPECT_EQ(verify(files.request(anchor + R"(,"expected_os":"linux","expected_arch":"x86_64")")),
            R"({"valid":false,"reason":"wrong-target"})");
  EXPECT_EQ(
      verify(files.request(R"(,"expected_os":"macos")")),
      R"({"error":"InvalidArgument","details":{"command":"dev.verify_manifest",)"
      R"("message":"expected_os and expected_arch must be supplied together or not at all"}})");
  EXPECT_EQ(verify(files.request(R"(,"key_id":"k")")),
            R"({"error":"InvalidArgument","details":{"command":"dev.verify_manifest",)"
            R"("message":"key_id and public_key_hex must be supplied together or not at all"}})");
  // A one-byte public key cannot form an anchor. The request is refused and the reason is carried
  // in the message.
  EXPECT_EQ(verify(files.request(R"(,"key_id":"k","public_key_hex":"00")")),
            R"({"error":"InvalidArgument","details":{"command":"dev.verify_manifest",)"
            R"("message":"unusable explicit trust anchor: bad-sidecar"}})");

  // Writes a catalog whose only varying field is `not_after`, named by that value so each call
  // writes its own file, then returns the dumped reply or the error text.
  const auto catalog_at = [&](std::uint64_t not_after) {
    const auto path = dir_.path() / "docs" / ("catalog-" + std::to_string(not_after) + ".json");
    std::ofstream(path) << R"({"schema":1,"purpose":"catalog","catalog_sequence":1,"not_after":)"
                        << not_after << R"(,"key_id":"k","games":[]})";
    auto r = session->invoke_once<json>("dev.validate_catalog", std::nullopt,
                                        json{{"catalog_path", path.string()}});
    return r ? r->dump() : codec::to_text(r.error());
  };
  EXPECT_EQ(catalog_at(4'000'000'000), R"({"valid":true,"reason":null})");
  // With `not_after` set to 1, the catalog is reported expired, which is an answer and not an
  // error.
  EXPECT_EQ(catalog_at(1), R"({"valid":false,"reason":"expired"})");
  auto missing = session->invoke_once<json>(
      "dev.validate_catalog", std::nullopt,
      json{{"catalog_path", (dir_.path() / "docs" / "absent.json").string()}});
  ASSERT_FALSE(missing);
  // A missing catalog file is an I/O error rather than a `valid:false` answer.
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
  stop_cleanly(*daemon);
}

// A second daemon on the same root ends by itself with exit code 1 and a LockError on stderr,
// while the first keeps serving.
TEST_F(OwnerDaemonTest, ASecondDaemonOfTheSameRootDoesNotServe) {
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon);
  // Connecting first proves the first daemon is up and holds the owner lock before the second
  // starts.
  ASSERT_TRUE(connect());
  auto second = start_daemon();
  ASSERT_TRUE(second);
  auto status = second->wait_for_exit(testing::sign_limit);
  ASSERT_TRUE(status) << "the second daemon kept running";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string line = second->stderr_text();
  // The second daemon's stderr text is expected to parse as one serialized CoreError.
  auto error = codec::from_text<CoreError>(line);
  ASSERT_TRUE(error) << line;
  EXPECT_EQ(error->kind(), CoreError::Kind::LockError) << line;
  // The first one still serves.
  auto session = connect();
  ASSERT_TRUE(session);
  EXPECT_TRUE(
      session->invoke_once<api::GetSettingsResponse>("get_settings", std::nullopt, json::object()));
  stop_cleanly(*daemon);
}

// A termination request reaches the daemon's wait and never a thread's default action, even from
// threads that a library starts before main: every thread keeps SIGTERM and SIGINT
// blocked, except the one waiting for them (the kernel unblocks them while it waits).
TEST_F(OwnerDaemonTest, EveryThreadKeepsTheTerminationSignalsBlocked) {
  // The daemon's threads are listed from /proc/<pid>/task, each with its own status and wchan
  // files.
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(connect());
  const auto tasks = std::filesystem::path("/proc") / std::to_string(daemon->pid()) / "task";
  // SigBlk is a hex mask where signal n is bit n - 1, so this mask has the SIGTERM and SIGINT bits
  // set.
  const std::uint64_t termination = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
  // Whether the thread blocks both, or waits for them; none when it has ended. The wait's mask and
  // the thread's state are read apart, and a waiting thread runs now and then (between its mask
  // and its sleep, or at a timeout), so a thread found otherwise is looked at again for a while:
  // one that never blocks them stays found.
  const auto keeps_them_blocked = [&](const std::filesystem::path& task) -> std::optional<bool> {
    std::ifstream status(task / "status");
    std::optional<std::uint64_t> blocked;
    for (std::string line; std::getline(status, line);) {
      // "SigBlk:" is 7 characters. `stoull` skips the whitespace that follows them and reads the
      // rest as hex.
      if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    // No SigBlk line means the status file could not be read: the thread ended between listing and
    // reading.
    if (!blocked) return std::nullopt;
    std::string wchan;
    // wchan names the kernel function the thread sleeps in. A thread inside sigtimedwait is the
    // one waiting for the signals.
    std::getline(std::ifstream(task / "wchan"), wchan);
    return (*blocked & termination) == termination ||
           wchan.find("sigtimedwait") != std::string::npos;
  };
  int checked = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    if (!keeps_them_blocked(task.path()).has_value()) continue;  // ended since the listing
    // A thread that ends during the retries counts as passing. One that never blocks the signals
    // fails after `sign_limit`.
    EXPECT_TRUE(::launcher::testing::eventually(
        [&] { return keeps_them_blocked(task.path()).value_or(true); }, testing::sign_limit))
        << task.path() << " leaves SIGTERM or SIGINT unblocked";
    ++checked;
  }
  // At least one live thread must have been checked, or the loop would prove nothing.
  EXPECT_GT(checked, 0);
  stop_cleanly(*daemon);
}

// Only the relaunch and supervised errors map to a quiet line, each naming the generation path and
// its version. Any other error, such as a lock error, gives none.
TEST(DeferralLineTest, OnlyTheTwoDeferralsEndQuietly) {
  EXPECT_EQ(deferral_line(CoreError::owner_relaunch("/gen/2/launcher", "2.0.0")),
            "owner relaunched as selected generation '/gen/2/launcher' (2.0.0)");
  EXPECT_EQ(deferral_line(CoreError::owner_supervised("/gen/3/launcher", "3.0.0")),
            "supervised target already serves '/gen/3/launcher' (3.0.0)");
  EXPECT_EQ(deferral_line(CoreError::lock_error("held")), std::nullopt);
}

}  // namespace
}  // namespace launcher::app
