/*
 * Tests how migration obtains its manifest. `resolve_cached_input` picks the newest cached
 * manifest from the install store and verifies it again against the trust store at the data root.
 * `verify_fixture_input` checks a supplied manifest and sidecar against a fixture key or, when
 * none is given, a developer anchor source. ManifestCache creates the store, the trust store and
 * cached releases signed with one test key.
 */
#include "migration/manifest_input.hpp"

#include <gtest/gtest.h>

#include "catalog/pipeline.hpp"
#include "install/store.hpp"
#include "support/release_fixture.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"
#include "trust/store.hpp"

namespace launcher::migration {
namespace {

using testing::ReleaseFixture;

struct ManifestCache {
  testing::TempTree tree;
  testing::TestKey key = testing::TestKey::make();
  // The install store lives under `installs`, while `resolve` passes the tree root, where
  // `trust_key` writes `trust-store.json`.
  install::InstallStore store{tree / "installs"};

  void trust_key() const {
    auto anchor = trust::TrustAnchor::make(key.key_id, key.public_hex, 1);
    ASSERT_TRUE(anchor);
    ASSERT_TRUE(trust::TrustStoreCore::genesis(*anchor).save_to(tree / "trust-store.json"));
  }
  // With a sidecar, the manifest is cached with its detached signature. Without one, only its
  // bytes and receipt are stored, which later makes re-verification impossible.
  void cache(const ReleaseFixture& release, bool with_sidecar = true) const {
    if (with_sidecar) {
      ASSERT_TRUE(store.cache_verified_manifest(
          "ostrel", "live", release.bytes(), key.sidecar(catalog::manifest_role, release.bytes()),
          release.input().receipt));
    } else {
      ASSERT_TRUE(store.cache_bytes_and_receipt(false, "ostrel", "live", release.digest(),
                                                release.bytes(), release.input().receipt));
    }
  }
  std::expected<std::optional<trust::InstallInput>, CoreError> resolve() const {
    return resolve_cached_input(store, tree.path(), "ostrel", "live");
  }
};

// Each release holds a single `client.jar` with the given body at the given release sequence.
ReleaseFixture release_of(std::uint64_t sequence, std::string body) {
  return ReleaseFixture({{"client.jar", std::move(body)}}, sequence);
}

CoreError migrate_refusal(std::string message) {
  return CoreError::invalid_argument("migrate_existing", std::move(message));
}

TEST(MigrationCachedInputTest, TheNewestCachedManifestIsVerifiedAgain) {
  ManifestCache c;
  // An empty store resolves successfully to no input, not to an error.
  auto nothing = c.resolve();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  c.trust_key();
  const auto r7 = release_of(7, "seven");
  const auto r9a = release_of(9, "nine-a");
  const auto r9b = release_of(9, "nine-b");
  // Two releases share sequence 9 with different bodies. The newest sequence wins, and the test
  // accepts either of the tied digests.
  for (const auto* r : {&r7, &r9a, &r9b}) c.cache(*r);
  auto got = c.resolve();
  ASSERT_TRUE(got) << got.error().debug();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->manifest.release_sequence, 9u);
  EXPECT_TRUE((*got)->manifest_digest == r9a.digest() || (*got)->manifest_digest == r9b.digest());
  EXPECT_FALSE((*got)->dev_manifest);
}

TEST(MigrationCachedInputTest, RefusalsNameTheirCause) {
  ManifestCache c;
  c.cache(release_of(3, "three"));
  // With no trust store, the cached manifest is refused with the "no-trust-anchor" cause.
  EXPECT_EQ(c.resolve().error(),
            migrate_refusal("cached manifest failed production re-verification (no-trust-anchor)"));
  // The newest one lacks its sidecar: no falling back to the older one.
  c.trust_key();
  c.cache(release_of(4, "four"), false);
  EXPECT_EQ(c.resolve().error(),
            migrate_refusal("cached manifest lacks its detached sidecar; cannot re-verify"));

  ManifestCache other;
  other.cache(release_of(3, "three"));
  testing::TestKey stranger = testing::TestKey::make("stranger-01");
  auto anchor = trust::TrustAnchor::make(stranger.key_id, stranger.public_hex, 1);
  // The manifest was signed by the cache's key, but the only trusted anchor is the stranger's, so
  // re-verification fails.
  ASSERT_TRUE(trust::TrustStoreCore::genesis(*anchor).save_to(other.tree / "trust-store.json"));
  auto refused = other.resolve();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().field("message").starts_with(
      "cached manifest failed production re-verification ("));
}

TEST(MigrationFixtureInputTest, TheAnchorIsTheFixturesOrTheDevelopersOwn) {
  const testing::TestKey key = testing::TestKey::make();
  const auto release = release_of(5, "five");
  const auto sidecar = key.sidecar(catalog::manifest_role, release.bytes());
  int asked = 0;
  const DevAnchorSource dev = [&]() -> std::expected<trust::TrustAnchor, CoreError> {
    ++asked;
    return *trust::TrustAnchor::make(key.key_id, key.public_hex, 1);
  };
  const auto pairing =
      migrate_refusal("key_id and public_key_hex must be supplied together or not at all");
  // A key id without a public key, and the reverse, both give the same pairing refusal.
  EXPECT_EQ(verify_fixture_input(release.bytes(), sidecar, key.key_id, std::nullopt, "ostrel",
                                 "live", dev)
                .error(),
            pairing);
  EXPECT_EQ(verify_fixture_input(release.bytes(), sidecar, std::nullopt, key.public_hex, "ostrel",
                                 "live", dev)
                .error(),
            pairing);
  // Empty strings count as supplied. They fail as an unusable anchor, and the developer source is
  // never consulted.
  auto empty = verify_fixture_input(release.bytes(), sidecar, "", "", "ostrel", "live", dev);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().field("message").starts_with("unusable fixture trust anchor: "));
  EXPECT_EQ(asked, 0);

  // With neither value supplied, the developer source is asked exactly once, and the result is
  // marked as a dev manifest.
  auto by_dev = verify_fixture_input(release.bytes(), sidecar, std::nullopt, std::nullopt, "ostrel",
                                     "live", dev);
  ASSERT_TRUE(by_dev) << by_dev.error().debug();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(by_dev->first.dev_manifest);
  EXPECT_EQ(by_dev->first.manifest_digest, release.digest());
  EXPECT_EQ(by_dev->second.key_id, key.key_id);

  auto by_fixture = verify_fixture_input(release.bytes(), sidecar, key.key_id, key.public_hex,
                                         "ostrel", "live", dev);
  ASSERT_TRUE(by_fixture);
  EXPECT_EQ(by_fixture->second, *trust::TrustAnchor::make(key.key_id, key.public_hex, 1));

  const testing::TestKey stranger = testing::TestKey::make("stranger-01");
  // A valid anchor for a key that did not sign the sidecar is rejected.
  auto unsigned_by = verify_fixture_input(release.bytes(), sidecar, stranger.key_id,
                                          stranger.public_hex, "ostrel", "live", dev);
  ASSERT_FALSE(unsigned_by);
  EXPECT_TRUE(unsigned_by.error().field("message").starts_with("fixture manifest rejected ("));
  // The same signed manifest is refused when the channel asked for is "beta" rather than "live".
  auto elsewhere = verify_fixture_input(release.bytes(), sidecar, key.key_id, key.public_hex,
                                        "ostrel", "beta", dev);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind(), CoreError::Kind::InvalidArgument);
  EXPECT_TRUE(elsewhere.error().field("message").starts_with("fixture manifest"));
}

}  // namespace
}  // namespace launcher::migration
