// The verified manifest cache on real files: the entry's exact files, the write bounds and
// bindings, the readers' absence and damage, links planted in the cache, and the developer
// entries.

#include "install/manifest_cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/pipeline.hpp"
#include "catalog/syntax.hpp"
#include "install/install_fs.hpp"
#include "install/store.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"
#include "trust/anchor.hpp"
#include "trust/store.hpp"

namespace launcher::install {
namespace {

using launcher::testing::manifest_value;
using launcher::testing::TestKey;

// A signing key "root-a" and helpers build the manifest bytes, their sidecar and a receipt that
// binds ostrel/live, the sequence and the bytes' hash. Every entry is checked at the path
// ostrel/live/<dir>/<digest><suffix>.
class ManifestCacheTest : public ::testing::Test {
 protected:
  testing::TempTree tree;
  InstallStore store{tree.path()};
  TestKey key = TestKey::make("root-a");

  std::string manifest(std::uint64_t sequence = 5) const {
    return manifest_value(key.key_id, "public", sequence).dump();
  }
  std::string sidecar(std::string_view bytes) const {
    return key.sidecar(catalog::manifest_role, bytes);
  }
  static trust::InstallReceipt receipt_for(std::string_view bytes, std::uint64_t sequence = 5) {
    return {1, "ostrel", "live", sequence, catalog::sha256_hex(bytes), "root-a", 1};
  }
  // Returns the cached digest, or an empty string after flagging a failure.
  std::string cache(std::string_view bytes) {
    auto digest =
        store.cache_verified_manifest("ostrel", "live", bytes, sidecar(bytes), receipt_for(bytes));
    EXPECT_TRUE(digest) << digest.error().message();
    return digest.value_or("");
  }
  static std::string entry(std::string_view digest, std::string_view suffix,
                           std::string_view dir = manifest_cache_dir) {
    return fmt::format("ostrel/live/{}/{}{}", dir, digest, suffix);
  }
  // Returns the refusal's message, or "cached" when the write succeeded, so that the expected text
  // shows the mismatch.
  std::string refusal(std::string_view bytes, std::string_view side,
                      const trust::InstallReceipt& receipt, std::string_view game = "ostrel") {
    auto result = store.cache_verified_manifest(game, "live", bytes, side, receipt);
    EXPECT_FALSE(result);
    return result ? "cached" : result.error().message();
  }
};

TEST_F(ManifestCacheTest, CachesTheExactFilesOnceAndLoadsThemBack) {
  const auto bytes = manifest();
  const auto d = cache(bytes);
  EXPECT_EQ(d, catalog::sha256_hex(bytes));
  EXPECT_EQ(tree.read(entry(d, ".json")), bytes);
  EXPECT_EQ(tree.read(entry(d, ".receipt.json")), codec::to_text(receipt_for(bytes)));
  EXPECT_EQ(tree.read(entry(d, ".sig")), sidecar(bytes));

  auto loaded = store.load_cached_manifest_in("ostrel", "live", d, false);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->manifest_bytes, bytes);
  EXPECT_EQ((*loaded)->receipt, receipt_for(bytes));
  EXPECT_EQ((*loaded)->sidecar, sidecar(bytes));
  EXPECT_EQ((*loaded)->manifest.release_sequence, 5u);

  // Caching the same release again writes nothing; a changed receipt rewrites only itself.
  const auto json_before = tree.identity(entry(d, ".json"));
  const auto receipt_before = tree.identity(entry(d, ".receipt.json"));
  const auto sig_before = tree.identity(entry(d, ".sig"));
  cache(bytes);
  EXPECT_EQ(tree.identity(entry(d, ".receipt.json")), receipt_before);
  // A receipt with another key id changes only the .receipt.json file. The manifest and sidecar
  // keep their identities.
  auto other_key = receipt_for(bytes);
  other_key.key_id = "root-b";
  ASSERT_TRUE(store.cache_verified_manifest("ostrel", "live", bytes, sidecar(bytes), other_key));
  EXPECT_EQ(tree.identity(entry(d, ".json")), json_before);
  EXPECT_EQ(tree.identity(entry(d, ".sig")), sig_before);
  EXPECT_NE(tree.identity(entry(d, ".receipt.json")), receipt_before);
  EXPECT_EQ(tree.read(entry(d, ".receipt.json")), codec::to_text(other_key));
}

TEST_F(ManifestCacheTest, WritingChecksBoundsAndBindingsInOrder) {
  const auto bytes = manifest();
  const auto receipt = receipt_for(bytes);
  const auto side = sidecar(bytes);

  // The size bounds: a manifest padded to exactly the bound is cached, one byte more is not.
  std::string at_bound = bytes;
  // The manifest is padded with spaces up to the limit. The padded bytes hash differently, so each
  // padded variant needs its own receipt.
  at_bound.resize(cached_manifest_size_limit, ' ');
  EXPECT_TRUE(
      store.cache_verified_manifest("ostrel", "live", at_bound, side, receipt_for(at_bound)));
  EXPECT_EQ(refusal(at_bound + " ", side, receipt_for(at_bound + " ")),
            "io error: verified manifest exceeds the manifest size bound");
  // A 4096-byte sidecar is accepted, while an empty one or one of 4097 bytes is refused.
  EXPECT_TRUE(
      store.cache_verified_manifest("ostrel", "live", bytes, std::string(4096, 's'), receipt));
  for (const auto& bad_sidecar : {std::string(), std::string(4097, 's')}) {
    EXPECT_EQ(refusal(bytes, bad_sidecar, receipt),
              "io error: verified manifest sidecar is missing or oversize");
  }

  auto upper = receipt;
  // Only the receipt's digest is uppercased, so it no longer equals the lowercase hash of the
  // bytes.
  std::ranges::transform(upper.manifest_digest, upper.manifest_digest.begin(), ::toupper);
  auto other_game = receipt;
  other_game.game = "bava";
  auto other_sequence = receipt;
  other_sequence.release_sequence = 6;
  auto bava = manifest_value(key.key_id);
  bava["game"] = "bava";
  const auto bava_bytes = bava.dump();
  const auto bava_receipt = receipt_for(bava_bytes);
  const std::string not_json = "{\"schema\":";
  auto not_json_receipt = receipt_for(not_json);
  struct Case {
    std::string_view bytes;
    trust::InstallReceipt receipt;
    std::string_view game;
    std::string expected;
  };
  // Each case passes every earlier check and fails only the one it names. For example, the
  // not-JSON bytes match their receipt's digest and then fail to parse, and bava's manifest has a
  // matching receipt but names another game.
  const Case cases[] = {
      {bytes, receipt, "Ostrel", "invalid argument for 'install_update': game is not a safe id"},
      {bytes, upper, "ostrel",
       "io error: verified manifest bytes do not match the install receipt digest"},
      {bytes, other_game, "ostrel", "io error: install receipt binds a different game/channel"},
      {not_json, not_json_receipt, "ostrel",
       "io error: verified manifest does not parse: EOF while parsing a value at line 1 column 10"},
      {bava_bytes, bava_receipt, "ostrel",
       "io error: verified manifest binds a different game/channel"},
      {bytes, other_sequence, "ostrel",
       "io error: install receipt binds a different release sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.bytes, side, c.receipt, c.game), c.expected) << c.expected;
  }
  // A refused write leaves no entry behind.
  EXPECT_FALSE(tree.exists(entry(catalog::sha256_hex(bava_bytes), ".json")));
}

TEST_F(ManifestCacheTest, ReadersTellAbsenceFromDamage) {
  const auto bytes = manifest();
  const auto d = testing::digest_of('a');
  // Nothing there: absence, and reading creates nothing.
  auto none = store.load_cached_manifest_in("ostrel", "live", d, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(tree.exists("ostrel"));
  auto list = store.cached_manifests("ostrel", "live");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  const auto real = cache(bytes);
  // A digest that is malformed (3 characters, or 63) or uppercase reads as absent rather than as
  // an error.
  for (std::string_view malformed : {std::string_view("abc"), std::string_view(real).substr(1)}) {
    auto r = store.load_cached_manifest_in("ostrel", "live", malformed, false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  auto upper = real;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  auto r = store.load_cached_manifest_in("ostrel", "live", upper, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // A manifest without its receipt is absent; a receipt that is not JSON is damage.
  tree.file(entry(d, ".json"), bytes);
  auto half = store.load_cached_manifest_in("ostrel", "live", d, false);
  ASSERT_TRUE(half);
  EXPECT_FALSE(*half);
  // Once a receipt file exists, it must parse, and a receipt that does not is reported as damage.
  tree.file(entry(d, ".receipt.json"), "receipt?");
  auto corrupt = store.load_cached_manifest_in("ostrel", "live", d, false);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().message().starts_with(
      "io error: cached install receipt is corrupt: expected value at line 1 column 1"))
      << corrupt.error().message();

  // Bytes that hash to another digest than their name fail the binding, and so does the list.
  std::filesystem::remove(tree / entry(d, ".receipt.json"));
  // The receipt is valid for the bytes, but the entry is named digest_of('a'), so the bytes' hash
  // does not match the name. The listing fails with the same error.
  tree.file(entry(d, ".receipt.json"), codec::to_text(receipt_for(bytes)));
  auto binding = store.load_cached_manifest_in("ostrel", "live", d, false);
  ASSERT_FALSE(binding);
  EXPECT_EQ(binding.error().message(),
            "io error: cached manifest fails its receipt digest binding");
  auto listing = store.cached_manifests("ostrel", "live");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), binding.error());
}

TEST_F(ManifestCacheTest, ListingSkipsEverythingButEntriesAndAnEntryMayLackItsSidecar) {
  const auto five = manifest(5);
  const auto six = manifest(6);
  const auto d5 = cache(five);
  ASSERT_TRUE(store.cache_bytes_and_receipt(false, "ostrel", "live", catalog::sha256_hex(six), six,
                                            receipt_for(six, 6)));
  const auto d6 = catalog::sha256_hex(six);
  auto upper = d5;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  // None of these is listed: an uppercase name, a temporary file, a .json with no receipt, and a
  // developer-directory entry.
  tree.file(fmt::format("ostrel/live/manifests/{}.json", upper), five);
  tree.file(fmt::format("ostrel/live/manifests/{}.json.tmp.1-2-3", d5), "partial");
  tree.file(fmt::format("ostrel/live/manifests/{}.json", testing::digest_of('b')), five);
  tree.dir("ostrel/live/manifests-dev");
  tree.file(fmt::format("ostrel/live/manifests-dev/{}.json", d5), five);

  auto list = store.cached_manifests("ostrel", "live");
  ASSERT_TRUE(list) << list.error().message();
  // The listing is sorted by release sequence before comparing, so the test does not rely on its
  // order.
  std::ranges::sort(*list, {}, &CachedManifestEntry::release_sequence);
  EXPECT_EQ(*list, (std::vector<CachedManifestEntry>{{d5, 5}, {d6, 6}}));

  // The install's own write carries no sidecar: the entry loads without one.
  auto no_sig = store.load_cached_manifest_in("ostrel", "live", d6, false);
  ASSERT_TRUE(no_sig && *no_sig);
  EXPECT_FALSE((*no_sig)->sidecar);
}

TEST_F(ManifestCacheTest, AlteredEntriesAreRefusedAndNothingIsLost) {
  const auto bytes = manifest();
  const auto d = cache(bytes);
  const auto store_core =
      trust::TrustStoreCore::genesis(*trust::TrustAnchor::make(key.key_id, key.public_hex, 1));
  const trust::ExpectedManifest expected{std::nullopt, "ostrel", "live", "public", std::nullopt};

  // An altered sidecar still loads (the cache binds digests only) and fails re-verification.
  auto side = sidecar(bytes);
  // Adding 13 skips the text "signature":" and flips the low bit of the signature's first
  // character.
  side[side.find("\"signature\":\"") + 13] ^= 1;
  std::filesystem::remove(tree / entry(d, ".sig"));
  tree.file(entry(d, ".sig"), side);
  auto loaded = store.load_cached_manifest_in("ostrel", "live", d, false);
  ASSERT_TRUE(loaded && *loaded);
  // The cache checks only digest bindings, so verification against a trust store built on the
  // signing key is what catches the changed signature.
  EXPECT_FALSE(store_core.verify_local_install((*loaded)->manifest_bytes, *(*loaded)->sidecar,
                                               (*loaded)->receipt, expected));

  // An altered manifest fails its binding; the files stay as they were for inspection.
  auto altered = bytes;
  // Replacing the last byte changes the hash, so the entry no longer matches its name. The load
  // fails, and all three files are left as they were.
  altered.back() = ' ';
  std::filesystem::remove(tree / entry(d, ".json"));
  tree.file(entry(d, ".json"), altered);
  EXPECT_FALSE(store.load_cached_manifest_in("ostrel", "live", d, false));
  EXPECT_EQ(tree.read(entry(d, ".json")), altered);
  EXPECT_EQ(tree.read(entry(d, ".sig")), side);
  EXPECT_EQ(tree.read(entry(d, ".receipt.json")), codec::to_text(receipt_for(bytes)));
}

TEST_F(ManifestCacheTest, LinksPlantedInTheCacheAreNeverFollowed) {
  const auto bytes = manifest();
  const auto d = catalog::sha256_hex(bytes);
  testing::TempTree outside;
  outside.file("m.json", bytes);
  outside.file("r.json", codec::to_text(receipt_for(bytes)));
  outside.dir("cache");

  // A link standing for a file of an entry is refused as damage.
  tree.dir("ostrel");
  tree.dir("ostrel/live");
  tree.dir("ostrel/live/manifests");
  // The entry's .json is a symbolic link to a file outside the tree that holds the correct bytes.
  // It is still refused as damage, both when reading and when listing.
  tree.link(entry(d, ".json"), (outside / "m.json").string());
  tree.file(entry(d, ".receipt.json"), codec::to_text(receipt_for(bytes)));
  auto linked = store.load_cached_manifest_in("ostrel", "live", d, false);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().message().starts_with("io error: cached manifest read failed: "))
      << linked.error().message();
  EXPECT_FALSE(store.cached_manifests("ostrel", "live"));
  // A writer does not replace it through the link either.
  EXPECT_FALSE(
      store.cache_bytes_and_receipt(false, "ostrel", "live", d, bytes, receipt_for(bytes)));
  EXPECT_EQ(outside.read("m.json"), bytes);

  // A link standing for the cache directory: the entry reads as absent, and writers refuse it.
  std::filesystem::remove_all(tree / "ostrel/live/manifests");
  // When the cache directory itself is a link, reads treat the entry as absent. The writer fails
  // at opening the directory and writes no .sig outside, and the listing fails at the scan.
  tree.link("ostrel/live/manifests", (outside / "cache").string());
  outside.file("cache/" + d + ".json", bytes);
  outside.file("cache/" + d + ".receipt.json", codec::to_text(receipt_for(bytes)));
  auto through_dir = store.load_cached_manifest_in("ostrel", "live", d, false);
  ASSERT_TRUE(through_dir) << through_dir.error().message();
  EXPECT_FALSE(*through_dir);
  auto write =
      store.cache_verified_manifest("ostrel", "live", bytes, sidecar(bytes), receipt_for(bytes));
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().message().starts_with("io error: record dir open failed: "))
      << write.error().message();
  EXPECT_FALSE(outside.exists("cache/" + d + ".sig"));
  auto listing = store.cached_manifests("ostrel", "live");
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().message().starts_with("io error: manifest cache scan failed: "));
}

// The real file operations, except that committing a document whose name ends in `failing` fails.
class CacheCommitFailingFs : public RealInstallFs {
 public:
  // An empty name passes every commit through, and a matching name fails it as StorageFull.
  std::string failing;
  files::IoResult<void> commit_doc(const files::CapDir& dir, std::string_view rel,
                                   std::string_view bytes) override {
    if (!failing.empty() && rel.ends_with(failing)) {
      return std::unexpected(files::IoError(files::IoErrorKind::StorageFull, "no space (test)"));
    }
    return RealInstallFs::commit_doc(dir, rel, bytes);
  }
};

TEST_F(ManifestCacheTest, AWriterStopsAtTheFirstFailedFileAndKeepsWhatItWrote) {
  auto fs = std::make_shared<CacheCommitFailingFs>();
  const InstallStore failing_store(tree.path(), fs);
  const auto bytes = manifest();
  const auto d = catalog::sha256_hex(bytes);
  // The .json is committed before the receipt, and the failed receipt stops the writer before it
  // writes the .sig.
  fs->failing = ".receipt.json";
  auto failed = failing_store.cache_verified_manifest("ostrel", "live", bytes, sidecar(bytes),
                                                      receipt_for(bytes));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "io error: record commit failed: no space (test)");
  EXPECT_EQ(tree.read(entry(d, ".json")), bytes);
  EXPECT_FALSE(tree.exists(entry(d, ".receipt.json")));
  EXPECT_FALSE(tree.exists(entry(d, ".sig")));
  // The half-written entry reads as absent until a later write completes it.
  auto half = failing_store.load_cached_manifest_in("ostrel", "live", d, false);
  ASSERT_TRUE(half);
  EXPECT_FALSE(*half);
  // With the failure cleared, the same write completes the half-written entry.
  fs->failing.clear();
  ASSERT_TRUE(failing_store.cache_verified_manifest("ostrel", "live", bytes, sidecar(bytes),
                                                    receipt_for(bytes)));
  auto whole = failing_store.load_cached_manifest_in("ostrel", "live", d, false);
  ASSERT_TRUE(whole && *whole);

  // The developer authorization writes its .sig before its .devkey, so the failed .devkey leaves
  // the .sig in place.
  fs->failing = ".devkey";
  const auto anchor = *trust::TrustAnchor::make(key.key_id, key.public_hex, 1);
  EXPECT_FALSE(
      failing_store.persist_dev_authorization("ostrel", "live", d, sidecar(bytes), anchor));
  EXPECT_TRUE(tree.exists(entry(d, ".sig", dev_manifest_cache_dir)));
  EXPECT_FALSE(tree.exists(entry(d, ".devkey", dev_manifest_cache_dir)));
}

TEST_F(ManifestCacheTest, DeveloperEntriesGrowFromTheInstallAndItsAuthorization) {
  const auto bytes = manifest();
  const auto d = catalog::sha256_hex(bytes);
  const auto anchor = *trust::TrustAnchor::make(key.key_id, key.public_hex, 1);

  // A digest one character short is refused. Sidecars follow the same bounds as the production
  // cache: empty or over 4096 bytes is refused.
  auto short_digest = store.persist_dev_authorization("ostrel", "live", d.substr(1), "s", anchor);
  ASSERT_FALSE(short_digest);
  EXPECT_EQ(short_digest.error(),
            CoreError::invalid_argument("install_update",
                                        "dev authorization digest is not a manifest digest"));
  for (const auto& bad : {std::string(), std::string(4097, 's')}) {
    auto r = store.persist_dev_authorization("ostrel", "live", d, bad, anchor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "io error: dev authorization sidecar is missing or oversize");
  }

  // The authorization alone: only the sidecar and the key, and the entry is still absent.
  ASSERT_TRUE(store.persist_dev_authorization("ostrel", "live", d, sidecar(bytes), anchor));
  EXPECT_EQ(tree.read(entry(d, ".sig", dev_manifest_cache_dir)), sidecar(bytes));
  EXPECT_EQ(tree.read(entry(d, ".devkey", dev_manifest_cache_dir)), codec::to_text(anchor));
  EXPECT_FALSE(tree.exists(entry(d, ".json", dev_manifest_cache_dir)));
  auto absent = store.load_dev_manifest_integrity("ostrel", "live", d);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // The first argument is true, so the manifest and receipt go to the developer directory, where
  // the full load picks up the sidecar that the authorization left there.
  ASSERT_TRUE(store.cache_bytes_and_receipt(true, "ostrel", "live", d, bytes, receipt_for(bytes)));
  auto manifest_only = store.load_dev_manifest_integrity("ostrel", "live", d);
  ASSERT_TRUE(manifest_only && *manifest_only);
  EXPECT_EQ((*manifest_only)->release_sequence, 5u);
  auto full = store.load_cached_manifest_in("ostrel", "live", d, true);
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->sidecar, sidecar(bytes));
  // Developer entries are never production entries.
  auto production = store.load_cached_manifest_in("ostrel", "live", d, false);
  ASSERT_TRUE(production);
  EXPECT_FALSE(*production);

  std::filesystem::remove(tree / entry(d, ".json", dev_manifest_cache_dir));
  // One extra byte breaks the developer entry's digest binding.
  tree.file(entry(d, ".json", dev_manifest_cache_dir), bytes + "x");
  auto damaged = store.load_dev_manifest_integrity("ostrel", "live", d);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(),
            "io error: cached dev manifest fails its receipt digest binding");
}

}  // namespace
}  // namespace launcher::install
