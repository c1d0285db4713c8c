// The signed payload pipeline with keys made for the test: bounds, sidecar, signature, screens,
// the structural parse and the typed read.

#include "catalog/pipeline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog/staff_screen.hpp"
#include "support/signed_documents.hpp"

namespace launcher::catalog {
namespace {

using launcher::testing::manifest_value;
using launcher::testing::TestKey;

// Each test gets a freshly made key and an expectation built from "ostrel", "live", no third
// value, and the shared test_now clock.
class PipelineTest : public ::testing::Test {
 protected:
  TestKey key = TestKey::make();
  ManifestExpectation expectation{"ostrel", "live", std::nullopt, launcher::testing::test_now};

  // Staff flavor keeps the URL policy out of the way of the pipeline's own steps.
  std::string verify(const std::string& payload, const std::string& sidecar) {
    // The fixture key serves as both the trusted public key and the expected key id, and failures
    // are rendered with debug() as "CatalogError[reason]: message".
    auto r = verify_signed_manifest_for_flavor(payload, sidecar, key.public_hex, expectation,
                                               key.key_id, /*staff=*/true);
    return r ? "ok" : r.error().debug();
  }
  std::string staff_manifest() const { return manifest_value(key.key_id, "staff").dump(); }
  std::string signed_ok(const std::string& payload) {
    // Signs the payload with the fixture key under manifest_role and runs it through the staff
    // pipeline.
    return verify(payload, key.sidecar(manifest_role, payload));
  }
};

TEST_F(PipelineTest, SignatureAndSidecar) {
  const std::string payload = staff_manifest();
  EXPECT_EQ(signed_ok(payload), "ok");

  // Same key id but different key material, so only the signature check can reject it.
  const TestKey other = TestKey::make(key.key_id);
  EXPECT_EQ(verify(payload, other.sidecar(manifest_role, payload)),
            "CatalogError[bad-signature]: signature verification failed");
  std::string flipped = payload;
  // Flipping the lowest bit of the middle byte while keeping the original sidecar must break the
  // signature.
  flipped[flipped.size() / 2] ^= 0x01;
  EXPECT_EQ(verify(flipped, key.sidecar(manifest_role, payload)),
            "CatalogError[bad-signature]: signature verification failed");

  // A valid signature over the payload itself, not over the role-bound message.
  auto raw = key.sidecar_value(manifest_role, payload);
  const auto direct = crypto::ed25519_sign(key.seed, payload);
  // The raw 64 signature bytes are written as lowercase hex, the form the sidecar field carries.
  raw["signature"] =
      to_lower_hex(std::string_view(reinterpret_cast<const char*>(direct.data()), 64));
  EXPECT_EQ(verify(payload, raw.dump()),
            "CatalogError[bad-signature]: signature verification failed");

  // Another role's signature under this role's context, and another role's context.
  auto cross = key.sidecar_value(launcher_role, payload);
  // Only the context is rewritten, so this sidecar passes the context check and fails at signature
  // verification.
  cross["context"] = std::string(manifest_role);
  EXPECT_EQ(verify(payload, cross.dump()),
            "CatalogError[bad-signature]: signature verification failed");
  // A sidecar for the news role is reported as a sidecar error naming the expected role, not as a
  // signature failure.
  EXPECT_EQ(verify(payload, key.sidecar(news_role, payload)),
            "CatalogError[bad-sidecar]: bad sidecar: sidecar context does not match the expected "
            "role 'ostrel-manifest-v1'");

  auto algorithm = key.sidecar_value(manifest_role, payload);
  // The algorithm string must match exactly, so a change of case alone is rejected.
  algorithm["algorithm"] = "Ed25519-sha256";
  EXPECT_EQ(verify(payload, algorithm.dump()),
            "CatalogError[bad-sidecar]: bad sidecar: sidecar algorithm is not the frozen "
            "'ed25519-sha256'");
  auto key_id = key.sidecar_value(manifest_role, payload);
  key_id["key_id"] = "someone-else";
  EXPECT_EQ(verify(payload, key_id.dump()),
            "CatalogError[bad-sidecar]: bad sidecar: sidecar key identity does not match the "
            "expected key");

  // Signed correctly, but the payload names another key.
  auto named = manifest_value("another-key", "staff");
  const std::string other_payload = named.dump();
  // The signature over this payload is valid, yet the key id written inside the payload still has
  // to equal the expected key.
  EXPECT_EQ(signed_ok(other_payload),
            "CatalogError[bad-sidecar]: bad sidecar: payload key identity does not match the "
            "expected key");
}

// With staff false the public URL policy applies, and a manifest from manifest_value passes it and
// yields a typed value.
TEST_F(PipelineTest, APublicManifestPassesTheUrlPolicyOnItsWholeRoad) {
  auto manifest = manifest_value(key.key_id, "public");
  std::string payload = manifest.dump();
  auto r = verify_signed_manifest_for_flavor(payload, key.sidecar(manifest_role, payload),
                                             key.public_hex, expectation, key.key_id, false);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->value.platforms.at(0).artifacts.at(0).name, "client.jar");

  // Moving one artifact URL to another host fails, and the message gives the field path and the
  // offending host.
  manifest["platforms"][0]["artifacts"][0]["url"] = "https://elsewhere.example/live/client.jar";
  payload = manifest.dump();
  r = verify_signed_manifest_for_flavor(payload, key.sidecar(manifest_role, payload),
                                        key.public_hex, expectation, key.key_id, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "field 'platforms[0].artifacts[0].url' URL host 'elsewhere.example' is outside the "
            "public-destination namespaces");
}

TEST_F(PipelineTest, SidecarReading) {
  const std::string payload = staff_manifest();
  auto extra = key.sidecar_value(manifest_role, payload);
  // An extra field in the sidecar is outside its schema.
  extra["comment"] = "x";
  EXPECT_EQ(verify(payload, extra.dump()),
            "CatalogError[bad-sidecar]: bad sidecar: document contains a field outside its schema");
  // A repeated key is a JSON error of kind "type", and the message reports the kind and the line
  // and column where parsing stopped.
  EXPECT_EQ(verify(payload, R"({"algorithm":"a","algorithm":"b"})"),
            "CatalogError[bad-sidecar]: bad sidecar: sidecar is not valid JSON (type at line 1 "
            "column 28)");
  EXPECT_EQ(verify(payload, R"({"algorithm":"a")"),
            "CatalogError[bad-sidecar]: bad sidecar: sidecar is not valid JSON (truncated at line "
            "1 column 16)");
  EXPECT_EQ(verify(payload, R"(["a","b","c"])"),
            "CatalogError[bad-sidecar]: bad sidecar: sidecar shape invalid (type at line 0 column "
            "0)");
  // The staff screen also runs over the sidecar text.
  EXPECT_EQ(verify(payload, R"({"algorithm":"staff-0123abcd"})"),
            "CatalogError[bad-sidecar]: bad sidecar: sidecar carries staff material");

  std::string big = key.sidecar(manifest_role, payload);
  // Trailing spaces keep the sidecar valid JSON, so padding to exactly sidecar_limit bytes passes,
  // and one byte more trips the 4096-byte limit.
  const std::string at_limit = big + std::string(sidecar_limit - big.size(), ' ');
  EXPECT_EQ(verify(payload, at_limit), "ok");
  EXPECT_EQ(verify(payload, at_limit + " "),
            "CatalogError[oversize-payload]: sidecar of 4097 bytes exceeds the 4096 byte limit");
}

TEST_F(PipelineTest, PayloadBoundsParseAndShape) {
  std::string big = staff_manifest();
  // payload_limit + 1 bytes fail on size even though the sidecar is not JSON, so the payload bound
  // is reported before the sidecar is read.
  big += std::string(payload_limit + 1 - big.size(), ' ');
  EXPECT_EQ(verify(big, "not even json"),
            "CatalogError[oversize-payload]: manifest of 262145 bytes exceeds the 262144 byte "
            "limit");

  // Parsing stops with a syntax error at the 129th opening bracket, so nesting deeper than 128
  // levels is refused.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(signed_ok(deep),
            "CatalogError[malformed]: malformed document: manifest is not valid JSON (syntax at "
            "line 1 column 129)");
  EXPECT_EQ(signed_ok(R"({"schema":1,"schema":1})"),
            "CatalogError[malformed]: malformed document: manifest is not valid JSON (type at "
            "line 1 column 20)");
  EXPECT_EQ(signed_ok(R"({"schema":1)"),
            "CatalogError[malformed]: malformed document: manifest is not valid JSON (truncated "
            "at line 1 column 11)");

  auto games = manifest_value(key.key_id, "staff");
  games["games"] = nlohmann::ordered_json::array();
  auto r = verify_signed_manifest_for_flavor(games.dump(), key.sidecar(manifest_role, games.dump()),
                                             key.public_hex, expectation, key.key_id, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "unknown-field");
  // An unknown top-level field gives an empty path in first_text and the field name in
  // second_text.
  EXPECT_EQ(r.error().first_text(), "");
  EXPECT_EQ(r.error().second_text(), "games");

  auto nested = manifest_value(key.key_id, "staff");
  nested["platforms"][0]["artifacts"][0]["comment"] = "x";
  r = verify_signed_manifest_for_flavor(nested.dump(), key.sidecar(manifest_role, nested.dump()),
                                        key.public_hex, expectation, key.key_id, true);
  ASSERT_FALSE(r);
  // For a nested unknown field, first_text is the path of the object that holds it.
  EXPECT_EQ(r.error().first_text(), "platforms[0].artifacts[0]");

  auto version = manifest_value(key.key_id, "staff");
  version["version"] = "1";
  // A string where a different type is expected fails the shape check, and so does a null os in
  // the next case.
  EXPECT_EQ(signed_ok(version.dump()),
            "CatalogError[malformed]: malformed document: manifest shape invalid (type at line 0 "
            "column 0)");
  auto os = manifest_value(key.key_id, "staff");
  os["platforms"][0]["os"] = nullptr;
  EXPECT_EQ(signed_ok(os.dump()),
            "CatalogError[malformed]: malformed document: manifest shape invalid (type at line 0 "
            "column 0)");

  // A positional manifest verifies like the keyed one.
  nlohmann::ordered_json positional = nlohmann::ordered_json::array();
  const auto keyed = manifest_value(key.key_id, "staff");
  // The positional form lists fields in order, so the two fields the keyed manifest lacks are
  // inserted as null and 1.0 just before not_after.
  for (const auto& [k, v] : keyed.items()) {
    if (k == "not_after") {
      positional.push_back(nullptr);  // max_instances
      positional.push_back(1.0);      // rollout
    }
    positional.push_back(v);
  }
  EXPECT_EQ(signed_ok(positional.dump()), "ok");
}

// Each round replaces every byte with %XX in uppercase hex, tripling the length: "A" becomes "%41"
// after one round and "%25%34%31" after two.
std::string percent_encode(std::string_view text, int times) {
  std::string out(text);
  for (int i = 0; i < times; ++i) {
    std::string next;
    for (unsigned char c : out) next += fmt::format("%{:02X}", c);
    out = next;
  }
  return out;
}

TEST_F(PipelineTest, StaffScreens) {
  const std::string marker = staff_canary();
  // staff_canary returns a 23-byte marker, and each call returns a reference to the same object.
  EXPECT_EQ(marker.size(), 23u);
  EXPECT_EQ(&staff_canary(), &staff_canary());

  // A staff manifest's feed URL is held to no policy, so any text can stand there.
  const auto with_arg = [&](const std::string& text) {
    auto m = manifest_value(key.key_id, "staff");
    m["news"]["feed_url"] = text;
    return signed_ok(m.dump());
  };
  const std::string forbidden =
      "CatalogError[staff-material-forbidden]: staff material is forbidden in the public graph";
  EXPECT_EQ(with_arg(marker), forbidden);
  // Four layers of percent-encoding are still unwrapped and caught, while five are not, so
  // decoding runs for a bounded number of rounds.
  EXPECT_EQ(with_arg(percent_encode(marker, 4)), forbidden);
  EXPECT_EQ(with_arg(percent_encode(marker, 5)), "ok");
  // Seven hex digits after "staff-" pass, eight uppercase ones are caught, and a token behind one
  // layer of percent-encoding is decoded and caught.
  EXPECT_EQ(with_arg("staff-0123abc"), "ok");
  EXPECT_EQ(with_arg("staff-0123ABCD"), forbidden);
  EXPECT_EQ(with_arg("launcher-staff-%30%31%32%33%34%35%36%37"), forbidden);

  // The marker written with JSON escapes passes the raw screen and is caught after parsing.
  auto m = manifest_value(key.key_id, "staff");
  m["platforms"][0]["main_class"] = "PLACEHOLDER";
  std::string escaped = m.dump();
  std::string marker_escaped;
  for (char c : marker) marker_escaped += fmt::format("\\u{:04x}", c);
  escaped.replace(escaped.find("PLACEHOLDER"), 11, marker_escaped);
  ASSERT_EQ(escaped.find(marker), std::string::npos);
  EXPECT_EQ(signed_ok(escaped), forbidden);

  // An object key carrying a token is screened like a value.
  auto keyed = manifest_value(key.key_id, "staff");
  // A top-level key holding a staff token is forbidden even though it would also be an unknown
  // field, so the screen is reported first.
  keyed["staff-00000000"] = 1;
  EXPECT_EQ(signed_ok(keyed.dump()), forbidden);

  // "%2541" decodes to "%41" and then to "A"; an incomplete escape such as "%4" is left as it is,
  // and empty input stays empty.
  EXPECT_EQ(fully_decode_bytes("%2541"), "A");
  EXPECT_EQ(fully_decode_bytes("%4"), "%4");
  EXPECT_EQ(fully_decode_bytes(""), "");
}

TEST_F(PipelineTest, PublicKeyMustDecodeToAPoint) {
  const std::string payload = staff_manifest();
  const std::string sidecar = key.sidecar(manifest_role, payload);
  // y = p (not below the prime), and y = 2, for which x has no square root.
  const std::string not_below_prime =
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  // Both malformed public keys are rejected with the same prefix, followed by a detail that
  // varies.
  for (const auto& hex : {not_below_prime, "02" + std::string(62, '0')}) {
    auto r =
        verify_signed_manifest_for_flavor(payload, sidecar, hex, expectation, key.key_id, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().first_text().starts_with("public key is not a valid ed25519 point: "))
        << r.error().first_text();
  }
  // Uppercase hex in the public key fails the same hex-field check used for sidecar fields, before
  // any point decoding.
  auto upper = verify_signed_manifest_for_flavor(payload, sidecar, "AB" + key.public_hex.substr(2),
                                                 expectation, key.key_id, true);
  EXPECT_EQ(upper.error().first_text(),
            "sidecar field 'public key' is not 64 lowercase hex characters");
}

}  // namespace
}  // namespace launcher::catalog
