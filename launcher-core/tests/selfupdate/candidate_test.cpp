/*
 * Tests resolve_candidate, which gets a launcher release document and its signature sidecar and
 * returns this machine's candidate build with its verdicts. The documents come over HTTPS, or from
 * fixture files in development mode, and are checked against the trust store under the data root.
 * The verdicts are enrolment, whether the update is required, and whether one is available. The
 * fixture gives each test a fresh tree holding a genesis trust store, a generation pointer to an
 * active build, and a server answering the production paths. Each test changes the served
 * document, the roll file or the request, then checks the candidate or the error fields.
 */
#include "selfupdate/candidate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/pipeline.hpp"
#include "catalog/url_policy.hpp"
#include "checker/state.hpp"
#include "install/store.hpp"
#include "selfupdate/pointer.hpp"
#include "support/file_bytes.hpp"
#include "support/https_server.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"
#include "trust/store.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;
using catalog::ArchName;
using catalog::OsName;
using nlohmann::ordered_json;
using testing::TestKey;

// Used as the request source; the manifest and signature URLs are built from it and the channel,
// so the two paths below must match what the URL builders produce for channel "live".
constexpr std::string_view candidate_origin = "https://client.ostrel.example";
constexpr std::string_view release_path = "/live/launcher/manifest.json";
constexpr std::string_view sig_path = "/live/launcher/manifest.json.sig";

// Identity of the active generation written to the pointer in SetUp; a release that carries it
// names the build already running, so it is never offered as an update.
const std::string& active_identity() {
  static const std::string identity = testing::digest_of('a');
  return identity;
}

// A data root with a trust store for a key made here, a pointer to an active generation, and
// the release documents served over HTTPS under the production URLs.
class CandidateTest : public ::testing::Test {
 protected:
  // The key must exist before the anchor is made from it. The genesis store is saved where the
  // resolver reads trust, and the pointer has an active slot and no second phase; a failed ASSERT
  // here skips the test body.
  void SetUp() override {
    key = TestKey::make("launcher-root-01");
    auto anchor = trust::TrustAnchor::make(key.key_id, key.public_hex, 1);
    ASSERT_TRUE(anchor);
    ASSERT_TRUE(trust::TrustStoreCore::genesis(*anchor).save_to(layout().data_root /
                                                                trust::store_file_name));
    ASSERT_TRUE(write_pointer_phases(
        layout(), GenerationSlot{(tree / "gen-a").string(), active_identity()}, std::nullopt));
  }

  // The data root is the tree itself, so the trust store, checker state and pointer files sit
  // directly under `tree`.
  SelfUpdateLayout layout() const { return SelfUpdateLayout::of_data_root(tree.path()); }

  // The default identity differs from active_identity, so an update is available. A fraction of 1
  // enrols every roll, and removing minimum_version means the release is never required unless a
  // test sets it.
  static ordered_json release(std::string_view identity = testing::digest_of('b')) {
    auto value = testing::launcher_release_value("launcher-root-01");
    value["platforms"][0]["build_identity"] = std::string(identity);
    value["rollout_fraction"] = 1;
    value.erase("minimum_version");
    return value;
  }

  // Tests call these repeatedly and rely on each call serving the newest payload at the same two
  // paths.
  void serve(const ordered_json& value, std::string_view role = catalog::launcher_role) {
    serve_bytes(value.dump(), role);
  }
  // The sidecar is signed over the exact payload bytes, so padded or altered payloads still
  // verify; `signer` lets a test sign with a key the store does not hold.
  void serve_bytes(const std::string& payload, std::string_view role = catalog::launcher_role,
                   const TestKey* signer = nullptr) {
    server.route(std::string(release_path), testing::Route::ok(payload));
    server.route(std::string(sig_path),
                 testing::Route::ok((signer ? *signer : key).sidecar(role, payload)));
  }

  // The doubled braces are fmt escapes for literal JSON braces; the roll is written as the checker
  // state's machine_roll with no channels.
  void write_roll(double roll) {
    testing::write_bytes(tree / checker::checker_state_file_name,
                         fmt::format(R"({{"schema":1,"machine_roll":{},"channels":{{}}}})", roll));
  }

  // Without an install store the resolver reads a roll but never creates one (see
  // MachineRollIsMadeOnceAndOnlyWithAStore); now_unix is fixed so expiry checks are repeatable.
  CandidateRequest request(bool early = false) const {
    return {.anchor = checker::PollAnchor{checker::PollAnchor::Production{}},
            .layout = layout(),
            .channel = "live",
            .source = std::string(candidate_origin),
            .now_unix = testing::test_now,
            .install_store = nullptr,
            .os = OsName::linux,
            .arch = ArchName::x86_64,
            .early_enrollment = early,
            .fetch = server.fetch_config()};
  }

  testing::TempTree tree;
  testing::HttpsServer server;
  TestKey key;
};

// gtest ASSERT macros cannot be used in a function returning a value, so the shared fields are
// checked with EXPECT and the "found" code is returned; "accepted" stands for a successful
// resolve.
std::string mismatch_code(const std::expected<SelfUpdateCandidate, CoreError>& result) {
  if (result) return "accepted";
  EXPECT_EQ(result.error().field("artifact"), "launcher-manifest") << result.error().message();
  EXPECT_EQ(result.error().field("operation_id"), "self-update");
  EXPECT_EQ(result.error().field("expected"), "vendor-signed launcher release");
  return result.error().field("found");
}

// One, none or several trailing slashes on the origin all yield exactly one separator before the
// channel.
TEST(CandidateUrlTest, TrailingSlashesLeaveOneSeparator) {
  for (const std::string_view origin :
       {"https://h.example", "https://h.example/", "https://h.example///"}) {
    EXPECT_EQ(launcher_manifest_url(origin, "live"),
              "https://h.example/live/launcher/manifest.json");
    EXPECT_EQ(launcher_manifest_sig_url(origin, "live"),
              "https://h.example/live/launcher/manifest.json.sig");
  }
}

TEST_F(CandidateTest, ResolvesTheMachinesPayloadWithItsVerdicts) {
  write_roll(0.5);
  serve(release());
  auto request_with_slashes = request();
  request_with_slashes.source = std::string(candidate_origin) + "//";
  auto candidate = resolve_candidate(request_with_slashes, false);
  ASSERT_TRUE(candidate) << candidate.error().message();
  EXPECT_EQ(candidate->version, "1.2.3");
  EXPECT_EQ(candidate->build_identity, testing::digest_of('b'));
  EXPECT_EQ(candidate->sha256, testing::digest_of('e'));
  EXPECT_EQ(candidate->size, 100u);
  EXPECT_EQ(candidate->release_sequence, 3u);
  EXPECT_DOUBLE_EQ(candidate->machine_roll, 0.5);
  EXPECT_TRUE(candidate->enrolled);
  EXPECT_FALSE(candidate->required);
  EXPECT_TRUE(candidate->update_available);
  EXPECT_EQ(server.requests(std::string(release_path)), 1u);
  EXPECT_EQ(server.requests(std::string(sig_path)), 1u);
}

// Spaces after the JSON keep it parseable, and the sidecar is signed over the padded bytes, so
// only the size differs between the two rounds: exactly the limit passes, one byte more is
// refused.
TEST_F(CandidateTest, ReleaseSizeBoundIsInclusive) {
  for (const std::size_t size : {launcher_release_size_limit, launcher_release_size_limit + 1}) {
    std::string payload = release().dump();
    payload.append(size - payload.size(), ' ');
    serve_bytes(payload);
    auto candidate = resolve_candidate(request(), false);
    if (size == launcher_release_size_limit) {
      EXPECT_TRUE(candidate) << candidate.error().message();
    } else {
      ASSERT_FALSE(candidate);
      EXPECT_NE(candidate.error().message().find("exceeds the size bound"), std::string::npos)
          << candidate.error().message();
    }
  }
}

// Enrolment holds only when the roll is below the fraction: 0.3 with roll 0.3 is out, 0.29 is in.
// Early enrolment admits roll 0.5 but not 0.6 at fraction 0.3, and a fraction of 0 stays closed
// even for early machines. Availability follows enrolment because the identity is never the active
// one.
TEST_F(CandidateTest, RolloutTable) {
  struct Case {
    double fraction;
    double roll;
    bool early;
    bool enrolled;
  };
  const Case cases[] = {
      {1.0, 0.0, false, true}, {1.0, 0.999999, false, true}, {0.0, 0.0, false, false},
      {0.0, 0.0, true, false}, {0.3, 0.3, false, false},     {0.3, 0.29, false, true},
      {0.3, 0.5, true, true},  {0.3, 0.6, true, false},      {0.3, 0.5, false, false},
  };
  for (const auto& c : cases) {
    write_roll(c.roll);
    auto value = release();
    value["rollout_fraction"] = c.fraction;
    serve(value);
    auto candidate = resolve_candidate(request(c.early), false);
    ASSERT_TRUE(candidate) << candidate.error().message();
    EXPECT_EQ(candidate->enrolled, c.enrolled)
        << c.fraction << " roll " << c.roll << " early " << c.early;
    EXPECT_EQ(candidate->update_available, c.enrolled);
  }
}

// With fraction 0 the machine is never enrolled, so availability comes only from a minimum
// version. 0.1.29 makes the release required, while 0.1.28 and 0.1.9 do not; the 0.1.9 case shows
// that components compare as numbers, since as a string it would sort after 0.1.28. A minimum that
// names the running build requires nothing.
TEST_F(CandidateTest, MinimumVersionAndActiveBuild) {
  struct Case {
    std::string minimum;
    std::string identity;
    bool required;
    bool available;
  };
  const Case cases[] = {
      {"0.1.29", testing::digest_of('b'), true, true},
      {"0.1.28", testing::digest_of('b'), false, false},
      {"0.1.9", testing::digest_of('b'), false, false},
      {"1.0.0", active_identity(), false, false},
  };
  write_roll(0.5);
  for (const auto& c : cases) {
    auto value = release(c.identity);
    value["rollout_fraction"] = 0.0;
    value["minimum_version"] = c.minimum;
    serve(value);
    auto candidate = resolve_candidate(request(), false);
    ASSERT_TRUE(candidate) << candidate.error().message();
    EXPECT_EQ(candidate->required, c.required) << c.minimum;
    EXPECT_EQ(candidate->update_available, c.available) << c.minimum;
  }

  // Enrolled but already running the build: reported enrolled, nothing to offer.
  serve(release(active_identity()));
  auto active = resolve_candidate(request(), false);
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->enrolled);
  EXPECT_FALSE(active->update_available);

  // Versions are not compared: another build with a lower version is offered.
  auto lower = release();
  lower["version"] = "0.0.1";
  serve(lower);
  auto offered = resolve_candidate(request(), false);
  ASSERT_TRUE(offered);
  EXPECT_TRUE(offered->update_available);
}

// Without a store no roll file appears. With one, the first resolve writes the roll and the second
// reuses it without rewriting the file.
TEST_F(CandidateTest, MachineRollIsMadeOnceAndOnlyWithAStore) {
  serve(release());
  const fs::path roll_file = tree / checker::checker_state_file_name;
  ASSERT_TRUE(resolve_candidate(request(), false));
  EXPECT_FALSE(fs::exists(roll_file));

  install::InstallStore store(tree / "installs");
  auto with_store = request();
  with_store.install_store = &store;
  auto first = resolve_candidate(with_store, false);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(fs::exists(roll_file));
  const std::string written = testing::read_bytes(roll_file);
  auto second = resolve_candidate(with_store, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->machine_roll, first->machine_roll);
  EXPECT_EQ(testing::read_bytes(roll_file), written);
}

// Each verification failure surfaces as a launcher-manifest mismatch. Signing for the manifest
// role gives wrong-target, a key the store does not hold and an expired not_after are refused, a
// channel floor above the sequence gives stale-sequence, and a missing store gives
// no-trust-anchor.
TEST_F(CandidateTest, SignatureAndDocumentFailuresAreLauncherManifestMismatches) {
  write_roll(0.5);
  serve(release(), catalog::manifest_role);
  EXPECT_EQ(mismatch_code(resolve_candidate(request(), false)), "wrong-target");

  // Same key id as the stored anchor, but the expectation shows its signatures do not verify
  // against it.
  const TestKey other = TestKey::make("launcher-root-01");
  serve_bytes(release().dump(), catalog::launcher_role, &other);
  EXPECT_NE(mismatch_code(resolve_candidate(request(), false)), "accepted");

  auto expired = release();
  expired["not_after"] = testing::test_now - 1;
  serve(expired);
  EXPECT_NE(mismatch_code(resolve_candidate(request(), false)), "accepted");

  // A store whose floor for the channel is above the release's sequence.
  auto anchor = trust::TrustAnchor::make(key.key_id, key.public_hex, 1);
  auto floored = trust::TrustStoreCore::genesis(*anchor);
  // The release carries sequence 3 (see ResolvesTheMachinesPayloadWithItsVerdicts), below this
  // floor of 9.
  floored.launcher_floors["live"] = 9;
  ASSERT_TRUE(floored.save_to(tree / trust::store_file_name));
  serve(release());
  EXPECT_EQ(mismatch_code(resolve_candidate(request(), false)), "stale-sequence");

  fs::remove(tree / trust::store_file_name);
  EXPECT_EQ(mismatch_code(resolve_candidate(request(), false)), "no-trust-anchor");
}

// Verifying a release with a sequence above the genesis floor leaves the stored store bytes
// unchanged.
TEST_F(CandidateTest, VerificationNeverRaisesTheStoredFloor) {
  serve(release());
  const std::string before = testing::read_bytes(tree / trust::store_file_name);
  ASSERT_TRUE(resolve_candidate(request(), false));
  EXPECT_EQ(testing::read_bytes(tree / trust::store_file_name), before);
}

// Refusals of the content itself, as opposed to verification failures: a schema-1 document without
// rollout_fraction, a platform entry without build_identity, and a data root without a pointer
// file.
TEST_F(CandidateTest, ContentRefusals) {
  write_roll(0.5);
  auto no_fraction = release();
  no_fraction.erase("rollout_fraction");
  no_fraction["schema"] = 1;
  serve(no_fraction);
  auto refused = resolve_candidate(request(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().field("command"), "self_update_check");

  auto no_identity = release();
  no_identity["platforms"][0].erase("build_identity");
  serve(no_identity);
  auto unsigned_identity = resolve_candidate(request(), false);
  ASSERT_FALSE(unsigned_identity);
  EXPECT_EQ(unsigned_identity.error().field("message"),
            "launcher platform entry carries no signed build identity");

  serve(release());
  fs::remove(tree / pointer_file_name);
  auto no_pointer = resolve_candidate(request(), false);
  ASSERT_FALSE(no_pointer);
  EXPECT_EQ(no_pointer.error().field("message"),
            "no installed generation pointer; installer repair is required");
}

// Fixture inputs work only in development mode. Without it, the fixture source is refused before
// any file read, which is why missing files give the policy message rather than an IO error. With
// it, the files are read, and verification then needs a fixture anchor.
TEST_F(CandidateTest, DevelopmentInputsOnlyInDevelopmentMode) {
  write_roll(0.5);
  const auto payload = release().dump();
  testing::write_bytes(tree / "release.json", payload);
  testing::write_bytes(tree / "release.json.sig", key.sidecar(catalog::launcher_role, payload));

  auto fixture = request();
  fixture.source = ReleaseFixture{tree / "missing.json", tree / "missing.sig"};
  auto refused = resolve_candidate(fixture, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().field("message"),
            "fixture manifest input is dev-only; refused in production mode");
  auto unreadable = resolve_candidate(fixture, true);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("io error: fixture manifest read failed at"))
      << unreadable.error().message();

  fixture.source = ReleaseFixture{tree / "release.json", tree / "release.json.sig"};
  // Supplies the key directly as a fixture anchor for the development-mode verification.
  fixture.anchor.value = checker::PollAnchor::Fixture{key.key_id, key.public_hex};
  auto dev = resolve_candidate(fixture, true);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_TRUE(dev->update_available);

  serve(release());
  auto fixture_anchor_in_production = request();
  fixture_anchor_in_production.anchor.value =
      checker::PollAnchor::Fixture{key.key_id, key.public_hex};
  auto production = resolve_candidate(fixture_anchor_in_production, false);
  ASSERT_FALSE(production);
  EXPECT_EQ(production.error().field("message"),
            "fixture trust anchors are dev-only; refused in production mode");
  // The documents were fetched before the anchor was refused.
  EXPECT_EQ(server.requests(std::string(release_path)), 1u);

  // Copies the working fixture request, so only the anchor's public key hex differs and is
  // rejected as unusable.
  auto bad_key = fixture;
  bad_key.anchor.value = checker::PollAnchor::Fixture{key.key_id, "zz"};
  auto unusable = resolve_candidate(bad_key, true);
  ASSERT_FALSE(unusable);
  EXPECT_TRUE(unusable.error().field("message").starts_with("unusable fixture trust anchor: "));
}

}  // namespace
}  // namespace launcher::selfupdate
