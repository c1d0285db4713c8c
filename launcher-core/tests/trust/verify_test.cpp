// Verification under the trust store: the gate, floors, flavors and platforms, news
// authorities, news feeds, launcher releases and install receipts.

#include <gtest/gtest.h>

#include "catalog/pipeline.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"
#include "trust/store.hpp"

namespace launcher::trust {
namespace {

using catalog::ArchName;
using catalog::OsName;
using launcher::testing::manifest_value;
using launcher::testing::test_now;
using launcher::testing::TestKey;
using nlohmann::ordered_json;

std::string code(const TrustError& e) {
  return std::string(e.reason());
}

class TrustVerifyTest : public ::testing::Test {
 protected:
  TestKey root = TestKey::make("root-a");
  TrustStoreCore store =
      TrustStoreCore::genesis(*TrustAnchor::make(root.key_id, root.public_hex, 1));

  struct Signed {
    std::string payload;
    std::string sidecar;
  };
  Signed sign(const ordered_json& v, std::string_view role = catalog::manifest_role,
              const TestKey* key = nullptr) const {
    const std::string payload = v.dump();
    return {payload, (key ? *key : root).sidecar(role, payload)};
  }
  ordered_json manifest(std::uint64_t sequence = 5) const {
    return manifest_value(root.key_id, "staff", sequence);
  }
  ExpectedManifest expected(std::optional<std::uint64_t> minimum = std::nullopt) const {
    return {minimum, "ostrel", "live", "staff", std::nullopt};
  }
  std::string verify(const ordered_json& v, const ExpectedManifest& e) {
    const auto s = sign(v);
    auto r = store.verify_manifest(s.payload, s.sidecar, e, test_now);
    return r ? "ok" : code(r.error());
  }
};

TEST_F(TrustVerifyTest, GateFloorsFlavorAndPlatform) {
  const auto s = sign(manifest(5));
  auto r = store.verify_manifest(s.payload, s.sidecar, expected(), test_now);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->receipt,
            (InstallReceipt{1, "ostrel", "live", 5, catalog::sha256_hex(s.payload), "root-a", 1}));
  EXPECT_EQ(store.manifest_floor("ostrel", "live"), 5u);
  EXPECT_EQ(verify(manifest(5), expected()), "ok");  // equal to the floor
  EXPECT_EQ(verify(manifest(4), expected()), "stale-sequence");
  EXPECT_EQ(store.manifest_floor("ostrel", "live"), 5u);
  EXPECT_EQ(verify(manifest(6), expected(7)), "stale-sequence");
  EXPECT_EQ(verify(manifest(6), expected(3)), "ok");
  EXPECT_EQ(store.manifest_floor("ostrel", "live"), 6u);

  auto flavor = expected();
  flavor.flavor = "Public";
  EXPECT_EQ(verify(manifest(9), flavor), "wrong-target");
  flavor.flavor = "public";
  EXPECT_EQ(verify(manifest(9), flavor), "wrong-target");  // a staff manifest, public expected
  auto platform = expected();
  platform.platform = Platform{OsName::macos, ArchName::aarch64};
  EXPECT_EQ(verify(manifest(9), platform), "wrong-target");
  platform.platform = Platform{OsName::linux, ArchName::x86_64};
  EXPECT_EQ(verify(manifest(9), platform), "ok");

  const TestKey stranger = TestKey::make("root-b");
  const auto foreign =
      sign(manifest_value("root-b", "staff", 10), catalog::manifest_role, &stranger);
  EXPECT_EQ(
      code(store.verify_manifest(foreign.payload, foreign.sidecar, expected(), test_now).error()),
      "untrusted-key");
  const auto role = sign(manifest(10), catalog::launcher_role);
  EXPECT_EQ(code(store.verify_manifest(role.payload, role.sidecar, expected(), test_now).error()),
            "wrong-target");
  const std::string big_sidecar(catalog::sidecar_limit + 1, ' ');
  EXPECT_EQ(code(store.verify_manifest(role.payload, big_sidecar, expected(), test_now).error()),
            "oversize-payload");
  EXPECT_EQ(store.manifest_floor("ostrel", "live"), 9u);
  EXPECT_EQ(manifest_floor_key("ostrel", "live"), "ostrel/live");
}

TEST_F(TrustVerifyTest, AFloorSavedAndReopenedRefusesADowngrade) {
  launcher::testing::TempTree tree;
  const auto path = tree / "trust-store.json";
  ASSERT_EQ(verify(manifest(9), expected()), "ok");
  // Without a save a reopened store knows nothing of the floor.
  ASSERT_TRUE(TrustStoreCore::genesis(store.anchor).save_to(path));
  auto fresh = TrustStoreCore::load_document(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->manifest_floor("ostrel", "live"), 0u);

  ASSERT_TRUE(store.save_to(path));
  auto reopened = TrustStoreCore::load_document(path);
  ASSERT_TRUE(reopened);
  const auto older = sign(manifest(8));
  auto r = reopened->verify_manifest(older.payload, older.sidecar, expected(), test_now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stale sequence 8 below minimum 9");
}

TEST_F(TrustVerifyTest, NewsAuthoritiesAndFeeds) {
  const TestKey news_key = TestKey::make("news-1");
  const auto with_news = [&](std::uint64_t sequence, std::uint64_t epoch, bool keyed) {
    auto m = manifest(sequence);
    m["news"]["authority_epoch"] = epoch;
    if (keyed) {
      m["news"]["signing_key"] = {{"key_id", news_key.key_id},
                                  {"public_key_hex", news_key.public_hex}};
    }
    return m;
  };
  ASSERT_EQ(verify(with_news(1, 1, false), expected()), "ok");
  ASSERT_TRUE(store.news_authorities.contains("ostrel/staff"));
  EXPECT_FALSE(store.news_authorities.at("ostrel/staff").signing_key);
  // The same epoch may not bring a key; the store stays as it was.
  EXPECT_EQ(verify(with_news(2, 1, true), expected()), "malformed");
  EXPECT_EQ(store.manifest_floor("ostrel", "live"), 1u);
  EXPECT_EQ(verify(with_news(3, 2, true), expected()), "ok");
  EXPECT_TRUE(store.news_authorities.at("ostrel/staff").signing_key);
  // A lower epoch is accepted and leaves the authority alone.
  EXPECT_EQ(verify(with_news(4, 1, false), expected()), "ok");
  EXPECT_EQ(store.news_authorities.at("ostrel/staff").epoch, 2u);

  auto feed = launcher::testing::news_feed_value();
  feed["flavor"] = "staff";
  const auto delegated = sign(feed, catalog::news_role, &news_key);
  auto news = store.verify_news(delegated.payload, delegated.sidecar, {"ostrel", "staff"});
  ASSERT_TRUE(news) << news.error().message();
  EXPECT_EQ(news->authority_epoch, 2u);
  EXPECT_EQ(news->news.authority_epoch, 2u);
  const auto by_root = sign(feed, catalog::news_role);
  EXPECT_EQ(code(store.verify_news(by_root.payload, by_root.sidecar, {"ostrel", "staff"}).error()),
            "bad-sidecar");

  // A key recorded under an older anchor is not trusted until a manifest records it again.
  store.news_authorities.at("ostrel/staff").anchor_version = 0;
  EXPECT_EQ(
      code(store.verify_news(delegated.payload, delegated.sidecar, {"ostrel", "staff"}).error()),
      "untrusted-key");

  // Without an authority the root signs with the news role; the epoch is 0.
  const auto public_feed = sign(launcher::testing::news_feed_value(), catalog::news_role);
  auto root_news =
      store.verify_news(public_feed.payload, public_feed.sidecar, ExpectedNews::for_game("ostrel"));
  ASSERT_TRUE(root_news) << root_news.error().message();
  EXPECT_EQ(root_news->authority_epoch, 0u);
  EXPECT_EQ(code(store.verify_news(public_feed.payload, public_feed.sidecar, {"ostrel", "Public"})
                     .error()),
            "wrong-target");
}

TEST_F(TrustVerifyTest, LauncherFloorsPerChannel) {
  const auto s =
      sign(launcher::testing::launcher_release_value(root.key_id), catalog::launcher_role);
  const ExpectedLauncher live{std::nullopt, "live", "public", std::nullopt};
  auto r = store.verify_launcher(s.payload, s.sidecar, live, test_now);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(store.launcher_floors.at("live"), 3u);
  EXPECT_EQ(store.manifest_floor("ostrel", "live"), 0u);
  EXPECT_EQ(
      code(
          store.verify_launcher(s.payload, s.sidecar, {4, "live", "public", std::nullopt}, test_now)
              .error()),
      "stale-sequence");
  EXPECT_EQ(code(store
                     .verify_launcher(s.payload, s.sidecar,
                                      {std::nullopt, "live", "public",
                                       Platform{OsName::windows, ArchName::x86_64}},
                                      test_now)
                     .error()),
            "wrong-target");
  EXPECT_EQ(code(store
                     .verify_launcher(s.payload, s.sidecar,
                                      {std::nullopt, "beta", "public", std::nullopt}, test_now)
                     .error()),
            "wrong-target");
}

TEST_F(TrustVerifyTest, ReceiptsReverifyUnderCurrentOrRetiredAnchors) {
  const auto s = sign(manifest(5));
  auto verified = store.verify_manifest(s.payload, s.sidecar, expected(), test_now);
  ASSERT_TRUE(verified);
  const InstallReceipt receipt = verified->receipt;

  EXPECT_TRUE(store.verify_local_install(s.payload, s.sidecar, receipt, expected()));
  // Local re-verification applies no floor and no expiry.
  store.manifest_floors["ostrel/live"] = 50;
  EXPECT_TRUE(store.verify_local_install(s.payload, s.sidecar, receipt, expected()));
  auto expired = manifest(5);
  expired["not_after"] = test_now - 1;
  const auto e = sign(expired);
  auto expired_receipt = receipt;
  expired_receipt.manifest_digest = catalog::sha256_hex(e.payload);
  EXPECT_TRUE(store.verify_local_install(e.payload, e.sidecar, expired_receipt, expected()));

  std::string changed = s.payload;
  changed.back() = ' ';
  EXPECT_EQ(code(store.verify_local_install(changed, "garbage", receipt, expected()).error()),
            "manifest-digest-mismatch");
  auto other_game = receipt;
  other_game.game = "bava";
  EXPECT_EQ(code(store.verify_local_install(changed, "", other_game, expected()).error()),
            "wrong-target");
  auto schema = receipt;
  schema.schema = 2;
  EXPECT_EQ(store.verify_local_install(s.payload, s.sidecar, schema, expected()).error().message(),
            "malformed document: install receipt has an unknown schema version");

  // The anchor rotated: the receipt verifies only while its anchor is listed as retired.
  const TestKey next = TestKey::make("root-c");
  auto rotated = TrustStoreCore::genesis(*TrustAnchor::make(next.key_id, next.public_hex, 2));
  EXPECT_EQ(code(rotated.verify_local_install(s.payload, s.sidecar, receipt, expected()).error()),
            "untrusted-key");
  rotated.retired_anchors.push_back(store.anchor);
  EXPECT_TRUE(rotated.verify_local_install(s.payload, s.sidecar, receipt, expected()));
  auto other_version = receipt;
  other_version.anchor_version = 7;
  EXPECT_EQ(
      code(rotated.verify_local_install(s.payload, s.sidecar, other_version, expected()).error()),
      "untrusted-key");

  // Receipts read back ignoring members they do not define.
  auto read = codec::from_text<InstallReceipt>(
      R"({"schema":1,"game":"g","channel":"c","release_sequence":1,"manifest_digest":"d",)"
      R"("key_id":"k","anchor_version":1,"comment":"x"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(codec::from_text<InstallReceipt>(R"({"schema":1,"schema":1})").error().message,
            "duplicate field `schema`");

  FixtureTrustStore fixture(store.anchor);
  auto input = fixture.verify_install_input(s.payload, s.sidecar, expected(), test_now);
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->dev_manifest);
  EXPECT_EQ(input->manifest_digest, catalog::sha256_hex(s.payload));
}

TEST(TrustErrorTest, CodesOfCarriedErrors) {
  EXPECT_EQ(TrustError(catalog::CatalogError::identity_mismatch()).reason(), "wrong-target");
  EXPECT_EQ(TrustError(catalog::CatalogError::wrong_purpose("x", "y")).reason(), "wrong-target");
  EXPECT_EQ(TrustError(catalog::CatalogError::stale_sequence(1, 2)).reason(), "stale-sequence");
  EXPECT_EQ(TrustError::unavailable("x").message(), "trust store unavailable: x");
  EXPECT_EQ(catalog::CatalogError::oversize_payload("sidecar", 5000, 4096).message(),
            "sidecar of 5000 bytes exceeds the 4096 byte limit");
}

}  // namespace
}  // namespace launcher::trust
