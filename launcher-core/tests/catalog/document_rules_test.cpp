// The rules of each document kind after its signature: game manifests, launcher releases, news
// feeds and the unsigned catalog.

#include <gtest/gtest.h>

#include <functional>

#include "catalog/catalog_rules.hpp"
#include "catalog/launcher_rules.hpp"
#include "catalog/manifest_rules.hpp"
#include "catalog/news_feed.hpp"
#include "catalog/url_policy.hpp"
#include "support/signed_documents.hpp"

namespace launcher::catalog {
namespace {

using launcher::testing::digest_of;
using launcher::testing::test_now;
using launcher::testing::TestKey;
using nlohmann::ordered_json;

// Turns a check result into "ok" or "reason: message", the form the expectations below compare
// against.
std::string code(const Check& r) {
  return r ? "ok" : std::string(r.error().reason()) + ": " + r.error().message();
}

// Reads the value as a manifest and checks it, public unless `staff`.
std::string manifest_rules(const ordered_json& value, bool staff = false,
                           std::optional<std::uint64_t> minimum = std::nullopt,
                           std::uint64_t now = test_now) {
  // A failed typed read returns that error's debug text. Only a parsed manifest reaches the
  // semantic check, which also receives the raw value.
  auto m = into_typed<GameManifest>(manifest_kind, value);
  if (!m) return m.error().debug();
  // The expected identity is a fixed game on the live channel. minimum is the lowest accepted
  // sequence, and now is the clock used for expiry.
  return code(check_manifest_semantics_as(*m, value, {"ostrel", "live", minimum, now}, staff));
}

TEST(ManifestRulesTest, IdentityFreshnessAndFlavor) {
  const auto base = launcher::testing::manifest_value("k1");
  // The fixture has sequence 5 and expires at test_not_after. So a minimum of 5 passes, 6 is
  // stale, and a now equal to not_after already counts as expired.
  EXPECT_EQ(manifest_rules(base), "ok");
  EXPECT_EQ(manifest_rules(base, /*staff=*/true),
            "non-public-flavor: non-public flavor is never served publicly");
  EXPECT_EQ(manifest_rules(launcher::testing::manifest_value("k1", "staff"), false),
            "non-public-flavor: non-public flavor is never served publicly");
  EXPECT_EQ(manifest_rules(base, false, 5), "ok");
  EXPECT_EQ(manifest_rules(base, false, 6), "stale-sequence: stale sequence 5 below minimum 6");
  EXPECT_EQ(manifest_rules(base, false, std::nullopt, launcher::testing::test_not_after),
            "expired: document expired at 4000000000 (now 4000000000)");
  EXPECT_EQ(manifest_rules(base, false, std::nullopt, launcher::testing::test_not_after - 1), "ok");

  // Each edit breaks one identity field. Purpose and game are compared with letter case, and
  // key_id is limited to [A-Za-z0-9._+-].
  const std::pair<const char*, ordered_json> edits[] = {
      {"schema", 2},     {"purpose", "Game-manifest"}, {"game", "Ostrel"}, {"channel", "beta"},
      {"key_id", "a/b"},
  };
  const char* expected[] = {
      "malformed: malformed document: unsupported schema version 2 (expected 1)",
      "wrong-purpose: wrong purpose: expected 'game-manifest'",
      "bad-safe-id: field 'game' violates the safe-ID grammar",
      "identity-mismatch: document identity does not match the expected game and channel",
      "malformed: malformed document: key_id uses characters outside [A-Za-z0-9._+-]",
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    // Each edit starts from a fresh copy, so only one field differs from the valid base.
    auto m = base;
    m[edits[i].first] = edits[i].second;
    EXPECT_EQ(manifest_rules(m), expected[i]) << edits[i].first;
  }
}

TEST(ManifestRulesTest, BundlesArtifactsDiffsAndRuntimes) {
  const auto base = launcher::testing::manifest_value("k1");
  // Applies the change to the first platform entry. When staff is set it starts from a staff
  // manifest, so the flavor check passes.
  const auto edit = [&](auto&& change, bool staff = false) {
    auto m = staff ? launcher::testing::manifest_value("k1", "staff") : base;
    change(m["platforms"][0]);
    return manifest_rules(m, staff);
  };
  // Builds an otherwise valid diff entry whose from base name is the only varying part.
  const auto diff = [](std::string from) {
    return ordered_json{
        {"name", "client.patch"},      {"from", std::move(from)},
        {"from_hash", digest_of('1')}, {"url", "https://client.ostrel.example/live/p"},
        {"sha256", digest_of('2')},    {"size", 3}};
  };
  // A jvm_args entry may be exactly 1024 bytes, while a NUL byte is refused at any length.
  EXPECT_EQ(edit([](auto& b) { b["jvm_args"] = ordered_json::array({std::string(1024, 'x')}); }),
            "ok");
  EXPECT_EQ(edit([](auto& b) { b["jvm_args"] = ordered_json::array({std::string("a\0b", 3)}); }),
            "malformed: malformed document: jvm_args entry exceeds 1024 bytes or contains NUL");
  // main_class refuses non-ASCII whitespace such as a no-break space, and its length must be 1 to
  // 512 characters.
  EXPECT_EQ(edit([](auto& b) { b["main_class"] = "a\u00a0b"; }),
            "malformed: malformed document: main_class must not contain whitespace or control "
            "characters");
  EXPECT_EQ(edit([](auto& b) { b["main_class"] = std::string(513, 'a'); }),
            "malformed: malformed document: main_class must be 1..512 characters");
  // Any symlink_target, even an empty one, is refused.
  EXPECT_EQ(edit([](auto& b) { b["artifacts"][0]["symlink_target"] = ""; }),
            "symlink-entry-forbidden: artifact declares symlink material");
  EXPECT_EQ(edit([](auto& b) { b["artifacts"][0]["sha256"] = digest_of('A'); }),
            "bad-digest-syntax: field 'platforms[0].artifacts[0].sha256' is not 64 lowercase hex "
            "characters");
  EXPECT_EQ(edit([](auto& b) { b["artifacts"][0]["size"] = 0; }),
            "malformed: malformed document: platforms[0].artifacts[0] declares zero size");
  // A copy of the first artifact renamed only in letter case counts as a duplicate, so artifact
  // names compare without case.
  EXPECT_EQ(edit([](auto& b) {
              auto second = b["artifacts"][0];
              second["name"] = "Client.jar";
              b["artifacts"].push_back(second);
            }),
            "duplicate-artifact: duplicate artifact name in platform scope");
  // A file "lib" and a file "LIB/x.jar" collide because one is an ancestor of the other, again
  // ignoring case.
  EXPECT_EQ(edit([](auto& b) {
              auto lib = b["artifacts"][0];
              lib["name"] = "lib";
              auto below = lib;
              below["name"] = "LIB/x.jar";
              b["artifacts"].push_back(lib);
              b["artifacts"].push_back(below);
            }),
            "ancestor-collision: artifact collides with an ancestor path");
  // Diff base names also compare without case.
  EXPECT_EQ(edit([&](auto& b) {
              b["artifacts"][0]["diffs"] = ordered_json::array({diff("a.jar"), diff("A.JAR")});
            }),
            "duplicate-diff: duplicate patch base name in artifact scope");
  // Sixteen diffs per artifact are accepted and a seventeenth is refused.
  EXPECT_EQ(edit([&](auto& b) {
              auto many = ordered_json::array();
              for (int i = 0; i < 16; ++i) many.push_back(diff("b" + std::to_string(i)));
              b["artifacts"][0]["diffs"] = many;
            }),
            "ok");
  EXPECT_EQ(edit([&](auto& b) {
              auto many = ordered_json::array();
              for (int i = 0; i < 17; ++i) many.push_back(diff("b" + std::to_string(i)));
              b["artifacts"][0]["diffs"] = many;
            }),
            "malformed: malformed document: platforms[0].artifacts[0] declares more than 16 diffs");
  // format accepts up to 64 characters, including uppercase. A 65-character, empty or
  // space-containing format is refused.
  for (const auto& [format, outcome] : std::vector<std::pair<std::string, std::string>>{
           {std::string(64, 'F'), "ok"},
           {std::string(65, 'F'),
            "malformed: malformed document: platforms[0].artifacts[0].diffs[0] declares a "
            "malformed format"},
           {"",
            "malformed: malformed document: platforms[0].artifacts[0].diffs[0] declares an "
            "empty format"},
           {"a b",
            "malformed: malformed document: platforms[0].artifacts[0].diffs[0] declares "
            "a malformed format"}}) {
    EXPECT_EQ(edit([&](auto& b) {
                auto d = diff("a.jar");
                d["format"] = format;
                b["artifacts"][0]["diffs"] = ordered_json::array({d});
              }),
              outcome)
        << format;
  }
  // A bare major version fails the MAJOR.MINOR.PATCH form.
  EXPECT_EQ(edit([](auto& b) { b["runtime"]["version"] = "17"; }),
            "malformed: malformed document: runtime version must match "
            "MAJOR.MINOR.PATCH[+BUILD] with numeric fields");
  EXPECT_EQ(edit([](auto& b) { b["runtime"]["size"] = 0; }),
            "malformed: malformed document: runtime declares zero size");
  // Removing the second runtime file leaves the inventory without a file that linux requires.
  EXPECT_EQ(edit([](auto& b) { b["runtime"]["files"].erase(1); }),
            "malformed: malformed document: runtime inventory lacks required file for linux");

  // Two entries for the same os/arch are a duplicate scope; changing only the arch makes them
  // distinct.
  auto twice = base;
  twice["platforms"].push_back(twice["platforms"][0]);
  EXPECT_EQ(manifest_rules(twice), "duplicate-platform: duplicate platform scope 'linux/x86_64'");
  twice["platforms"][1]["arch"] = "aarch64";
  EXPECT_EQ(manifest_rules(twice), "ok");

  // Staff manifests are not held to the URL policy.
  EXPECT_EQ(edit([](auto& b) { b["artifacts"][0]["url"] = "http://elsewhere.example/x"; }, true),
            "ok");
}

// news.signing_key needs authority_epoch of at least 1 and a hex value that is an actual ed25519
// public key. A string of the right length that is not a valid key is refused.
TEST(ManifestRulesTest, NewsAuthority) {
  const auto valid = TestKey::make("news-1");
  const auto with_key = [&](std::uint64_t epoch, std::string hex) {
    auto m = launcher::testing::manifest_value("k1");
    m["news"]["authority_epoch"] = epoch;
    m["news"]["signing_key"] = {{"key_id", "news-1"}, {"public_key_hex", std::move(hex)}};
    return manifest_rules(m);
  };
  EXPECT_EQ(with_key(1, valid.public_hex), "ok");
  EXPECT_EQ(with_key(0, valid.public_hex),
            "malformed: malformed document: news.signing_key requires news.authority_epoch of at "
            "least 1");
  EXPECT_EQ(with_key(1, "02" + std::string(62, '0')),
            "malformed: malformed document: news.signing_key.public_key_hex is not an ed25519 "
            "public key");
}

// A public URL must use https and carry no explicit non-default port, no credentials and no
// leading whitespace. It must also sit under an allowed host and path namespace. Host case is
// ignored but path case is not. A bare namespace without a trailing path and a '..' segment are
// both refused rather than normalized.
TEST(UrlPolicyTest, FieldsAndTheWalk) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://client.ostrel.example/live/client.jar", "ok"},
      {"https://CLIENT.OSTREL.EXAMPLE/live/client.jar", "ok"},
      {"https://client.ostrel.example:443/live/x", "ok"},
      {"https://objects.eu-west.storage.example/client.bava.example/runtimes/j.tgz", "ok"},
      {"https://client.ostrel.example/live",
       "non-allowlisted-url: field 'f' URL host 'client.ostrel.example' is outside the "
       "public-destination namespaces"},
      {"https://client.ostrel.example/LIVE/x",
       "non-allowlisted-url: field 'f' URL host 'client.ostrel.example' is outside the "
       "public-destination namespaces"},
      {"https://client.ostrel.example/live/../other/x",
       "non-allowlisted-url: field 'f' URL host 'client.ostrel.example' is outside the "
       "public-destination namespaces"},
      {"https://ostrel.example/news/a", "ok"},
      {"https://ostrel.example/live/a",
       "non-allowlisted-url: field 'f' URL host 'ostrel.example' is outside the "
       "public-destination namespaces"},
      {"https://client.ostrel.example:8443/live/x",
       "bad-url: field 'f' is not a usable public URL: URL must not carry an explicit port"},
      {"https://u@client.ostrel.example/live/x",
       "bad-url: field 'f' is not a usable public URL: URL must not embed credentials"},
      {"https://:p@client.ostrel.example/live/x",
       "bad-url: field 'f' is not a usable public URL: URL must not embed credentials"},
      {" https://client.ostrel.example/live/x",
       "bad-url: field 'f' is not a usable public URL: URL carries leading whitespace/control "
       "(non-canonical)"},
      {"\u00a0https://client.ostrel.example/live/x",
       "bad-url: field 'f' is not a usable public URL: URL carries leading whitespace/control "
       "(non-canonical)"},
      {"http://client.ostrel.example/live/x",
       "bad-url: field 'f' is not a usable public URL: URL scheme must be https"},
      {"", "bad-url: field 'f' is not a usable public URL: URL field must not be empty"},
      {"https://", "bad-url: field 'f' is not a usable public URL: URL does not parse"},
  };
  for (const auto& [url, outcome] : cases)
    EXPECT_EQ(code(check_url_policy(url, "f")), outcome) << url;
  // News links only need https; they are not held to the namespace allowlist.
  EXPECT_EQ(code(validate_news_link("https://anywhere.example/x?y", "link")), "ok");
  EXPECT_EQ(code(validate_news_link("http://anywhere.example/x", "link")),
            "bad-url: field 'link' is not a usable public URL: URL scheme must be https");

  // Internationalised hosts, which the parser does not convert: a URL field refuses them as not
  // parsing, and the walk refuses them with the host as written instead of passing them over.
  for (const char* idn : {"https://xn--bcher-kva.example/live/x",
                          "https://b\xC3\xBC"
                          "cher.example/x"}) {
    EXPECT_EQ(code(check_url_policy(idn, "f")),
              "bad-url: field 'f' is not a usable public URL: URL does not parse")
        << idn;
    EXPECT_EQ(code(validate_news_link(idn, "link")),
              "bad-url: field 'link' is not a usable public URL: URL does not parse")
        << idn;
  }
  // The walk over a whole document reports the JSON path of the offending string and its host as
  // written. The leading "x" is not a URL and is passed over, while the uppercase scheme is still
  // caught.
  auto idn = check_public_urls(ordered_json{{"a", ordered_json::array({"x",
                                                                       "HTTPS://b\xC3\xBC"
                                                                       "cher.example/live/"})}});
  ASSERT_FALSE(idn);
  EXPECT_EQ(idn.error().first_text(), "a[1]");
  EXPECT_EQ(idn.error().second_text(),
            "b\xC3\xBC"
            "cher.example");
  // The walk leaves a wss URL with the same host alone.
  EXPECT_EQ(code(check_public_urls(ordered_json{{"a",
                                                 "wss://b\xC3\xBC"
                                                 "cher.example/"}})),
            "ok");

  auto m = launcher::testing::manifest_value("k1");
  m["platforms"][0]["jvm_args"] =
      ordered_json::array({"-a", "-b", "-c", "-Dx=http://elsewhere.example/x", "mailto:a@b"});
  // The walk parses the whole string: "-Dx=http..." is not a URL; the argument below is.
  EXPECT_EQ(code(check_public_urls(m)), "ok");
  m["platforms"][0]["jvm_args"][3] = "http://elsewhere.example/x";
  auto r = check_public_urls(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().first_text(), "platforms[0].jvm_args[3]");
  EXPECT_EQ(r.error().second_text(), "elsewhere.example");
  // Object keys are not walked. A URL inside an allowed namespace passes the walk even over plain
  // http.
  EXPECT_EQ(code(check_public_urls(ordered_json{{"http://elsewhere.example/", 1}})), "ok");
  EXPECT_EQ(code(check_public_urls(ordered_json{{"a", "http://client.ostrel.example/live/x"}})),
            "ok");
}

// Schema 2 releases need a finite rollout fraction in 0..1, schema 1 releases must not carry one,
// and other schemas are refused.
TEST(LauncherRulesTest, SchemaRolloutVersionsAndPlatforms) {
  // Expects the live channel with no minimum sequence, at the test clock.
  const LauncherExpectation expect{"live", std::nullopt, test_now};
  const auto rules = [&](const ordered_json& v) {
    auto r = into_typed<LauncherRelease>(launcher_kind, v);
    if (!r) return r.error().debug();
    return code(check_launcher_semantics(*r, v, expect));
  };
  const auto base = launcher::testing::launcher_release_value("k1");
  EXPECT_EQ(rules(base), "ok");
  // minimum_version may equal the release's own version of 1.2.3 but not exceed it. The release
  // version allows 1 to 64 characters from [A-Za-z0-9._+-].
  const std::pair<std::function<void(ordered_json&)>, std::string> cases[] = {
      {[](auto& v) { v["rollout_fraction"] = 0; }, "ok"},
      {[](auto& v) { v["rollout_fraction"] = 1.0000001; },
       "malformed: malformed document: schema-2 launcher release requires a finite 0..=1 rollout "
       "fraction"},
      {[](auto& v) { v.erase("rollout_fraction"); },
       "malformed: malformed document: schema-2 launcher release requires a finite 0..=1 rollout "
       "fraction"},
      {[](auto& v) {
         // With minimum_version removed as well, the fault reported for schema 1 is the rollout
         // fraction.
         v["schema"] = 1;
         v.erase("minimum_version");
       },
       "malformed: malformed document: schema-1 launcher release carries a rollout fraction"},
      {[](auto& v) { v["schema"] = 3; },
       "malformed: malformed document: unsupported launcher schema version 3 (expected 1 or 2)"},
      {[](auto& v) { v["minimum_version"] = "1.2.3"; }, "ok"},
      {[](auto& v) { v["minimum_version"] = "1.2.4"; },
       "malformed: malformed document: launcher minimum_version is newer than the release itself"},
      {[](auto& v) { v["minimum_version"] = "1.x"; },
       "malformed: malformed document: launcher minimum_version needs dotted numeric versions"},
      {[](auto& v) { v["version"] = "1.2.3-" + std::string(58, 'a'); }, "ok"},
      {[](auto& v) { v["version"] = std::string(65, '1'); },
       "malformed: malformed document: launcher version must be 1..64 characters"},
      {[](auto& v) { v["version"] = "1,2"; },
       "malformed: malformed document: launcher version uses characters outside "
       "[A-Za-z0-9._+-]"},
      {[](auto& v) { v["channel"] = "beta"; },
       "identity-mismatch: document identity does not match the expected game and channel"},
      {[](auto& v) { v["flavor"] = "staff"; },
       "non-public-flavor: non-public flavor is never served publicly"},
      {[](auto& v) { v["platforms"].push_back(v["platforms"][0]); },
       "duplicate-platform: duplicate platform scope 'linux/x86_64'"},
      {[](auto& v) { v["platforms"][0]["size"] = 0; },
       "malformed: malformed document: launcher payload declares zero size"},
      {[](auto& v) { v["platforms"][0]["build_identity"] = digest_of('A'); },
       "bad-digest-syntax: field 'platforms[0].build_identity' is not 64 lowercase hex "
       "characters"},
  };
  // Each change applies to a fresh copy, and the changed value is printed on failure.
  for (const auto& [change, outcome] : cases) {
    auto v = base;
    change(v);
    EXPECT_EQ(rules(v), outcome) << v.dump();
  }
  // An empty version is below on either side, and 1.2 equals 1.2.0. 1.2.3-beta is not below 1.2.3.
  // Components compare numerically, so 1.10 is above 1.9, and 0.1.28 is below 0.1.28.1.
  EXPECT_TRUE(launcher_version_below("", "0.1.28"));
  EXPECT_TRUE(launcher_version_below("0.1.28", ""));
  EXPECT_FALSE(launcher_version_below("1.2", "1.2.0"));
  EXPECT_FALSE(launcher_version_below("1.2.3-beta", "1.2.3"));
  EXPECT_FALSE(launcher_version_below("1.10", "1.9"));
  EXPECT_TRUE(launcher_version_below("0.1.28", "0.1.28.1"));
  // Parsing numbers refuses an empty component or a non-numeric prefix, and drops a +BUILD suffix.
  EXPECT_FALSE(launcher_version_numbers("1..2"));
  EXPECT_FALSE(launcher_version_numbers("r1.2"));
  EXPECT_EQ(launcher_version_numbers("1.2.3+7"), (std::vector<std::uint64_t>{1, 2, 3}));
}

// Each case edits the feed, then signs the edited bytes with the same key. The outcome therefore
// comes from the envelope rules, not from the signature.
TEST(NewsFeedTest, EnvelopeRules) {
  const TestKey key = TestKey::make("news-1");
  const auto verify = [&](const ordered_json& v, NewsFlavorPolicy policy) {
    const std::string payload = v.dump();
    auto r = verify_signed_news_for_flavor(payload, key.sidecar(news_role, payload), key.public_hex,
                                           key.key_id, "ostrel", policy);
    return r ? std::string("ok") : std::string(r.error().reason()) + ": " + r.error().message();
  };
  const auto pub = NewsFlavorPolicy::public_feed;
  const auto base = launcher::testing::news_feed_value();
  EXPECT_EQ(verify(base, pub), "ok");
  // Schema 1 forbids sequence and issued_at, and schema 2 needs both. The schema must be an
  // integer that fits in 32 bits, so 1.0 is refused. Items may be absent but not an object.
  const std::pair<std::function<void(ordered_json&)>, std::string> cases[] = {
      {[](auto& v) {
         v["schema"] = 1;
         v.erase("sequence");
         v.erase("issued_at");
       },
       "ok"},
      {[](auto& v) { v["schema"] = 1; },
       "malformed: malformed document: schema-1 news feed must not carry sequence or issued_at"},
      {[](auto& v) { v.erase("issued_at"); },
       "malformed: malformed document: schema-2 news feed requires sequence and issued_at"},
      {[](auto& v) { v["schema"] = 3; },
       "malformed: malformed document: unsupported news schema version 3 (expected 1 or 2)"},
      {[](auto& v) { v["schema"] = 1.0; },
       "malformed: malformed document: news envelope carries no numeric schema"},
      {[](auto& v) { v["schema"] = 4294967296ull; },
       "malformed: malformed document: news envelope schema overflows u32"},
      {[](auto& v) { v["sequence"] = nullptr; },
       "malformed: malformed document: news envelope sequence must be a non-negative integer"},
      {[](auto& v) { v["flavor"] = "public"; }, "ok"},
      {[](auto& v) { v["flavor"] = "staff"; },
       "non-public-flavor: non-public flavor is never served publicly"},
      {[](auto& v) { v.erase("items"); }, "ok"},
      {[](auto& v) { v["items"] = ordered_json::object(); },
       "malformed: malformed document: news envelope items must be an array"},
      {[](auto& v) { v["game"] = "bava"; },
       "identity-mismatch: document identity does not match the expected game and channel"},
      {[](auto& v) { v["game"] = 5; },
       "malformed: malformed document: news envelope carries no game"},
      {[](auto& v) { v["purpose"] = 1; }, "wrong-purpose: wrong purpose: expected 'news-feed'"},
  };
  for (const auto& [change, outcome] : cases) {
    auto v = base;
    change(v);
    EXPECT_EQ(verify(v, pub), outcome) << v.dump();
  }
  // Under the staff policy the feed must declare flavor staff, so the base feed without it is
  // refused.
  auto staff = base;
  EXPECT_EQ(verify(staff, NewsFlavorPolicy::staff_feed),
            "non-public-flavor: non-public flavor is never served publicly");
  staff["flavor"] = "staff";
  EXPECT_EQ(verify(staff, NewsFlavorPolicy::staff_feed), "ok");

  // feed_digest is the SHA-256 of the exact signed bytes, so a trailing space gives a different
  // digest for the same content.
  const std::string payload = base.dump();
  auto news = verify_signed_news_for_flavor(payload, key.sidecar(news_role, payload),
                                            key.public_hex, key.key_id, "ostrel", pub);
  ASSERT_TRUE(news);
  EXPECT_EQ(news->sequence, 7u);
  EXPECT_EQ(news->items.size(), 1u);
  EXPECT_EQ(news->feed_digest, sha256_hex(payload));
  const std::string spaced = payload + " ";
  auto other = verify_signed_news_for_flavor(spaced, key.sidecar(news_role, spaced), key.public_hex,
                                             key.key_id, "ostrel", pub);
  ASSERT_TRUE(other);
  EXPECT_NE(other->feed_digest, news->feed_digest);
}

// The unsigned catalog is checked from its raw bytes. Each game and channel pair may appear once,
// digests must be lowercase hex, fields outside the schema such as flavor are refused, and a now
// equal to not_after is already expired.
TEST(CatalogRulesTest, Validation) {
  const CatalogExpectation expect{std::nullopt, test_now};
  const auto validate = [&](const ordered_json& v) {
    auto r = validate_catalog_bytes(v.dump(), expect);
    return r ? std::string("ok") : std::string(r.error().reason()) + ": " + r.error().message();
  };
  const auto base = launcher::testing::catalog_value();
  EXPECT_EQ(validate(base), "ok");
  const std::pair<std::function<void(ordered_json&)>, std::string> cases[] = {
      {[](auto& v) { v["games"].push_back(v["games"][0]); },
       "malformed: malformed document: duplicate catalog target at index 1"},
      {[](auto& v) {
         v["games"].push_back(v["games"][0]);
         v["games"][1]["channel"] = "beta";
       },
       "ok"},
      {[](auto& v) { v["games"][0]["manifest_digest"] = digest_of('A'); },
       "bad-digest-syntax: field 'manifest_digest' is not 64 lowercase hex characters"},
      {[](auto& v) { v["purpose"] = "Catalog"; },
       "wrong-purpose: wrong purpose: expected 'catalog'"},
      {[](auto& v) { v["schema"] = 2; },
       "malformed: malformed document: unsupported schema version 2 (expected 1)"},
      {[](auto& v) { v["not_after"] = test_now; },
       "expired: document expired at 1700000000 (now 1700000000)"},
      {[](auto& v) { v["flavor"] = "public"; },
       "unknown-field: document contains a field outside its schema"},
      {[](auto& v) { v["games"] = ordered_json::array(); }, "ok"},
  };
  for (const auto& [change, outcome] : cases) {
    auto v = base;
    change(v);
    EXPECT_EQ(validate(v), outcome) << v.dump();
  }
  // payload_limit is 262144 bytes, so one byte more is refused before any parsing of its content.
  EXPECT_EQ(validate_catalog_bytes(std::string(payload_limit + 1, ' '), expect).error().message(),
            "catalog of 262145 bytes exceeds the 262144 byte limit");
}

}  // namespace
}  // namespace launcher::catalog
