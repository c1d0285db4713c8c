// The launch bundle re-verified from the install store's cache, with a real trust store and keys
// made here; and the small pieces beside it (class path, pinned java, execution protection).
#include "launch/launch_bundle.hpp"

#include <gtest/gtest.h>

#include "catalog/pipeline.hpp"
#include "crypto/sha256.hpp"
#include "install/store.hpp"
#include "launch/classpath.hpp"
#include "launch/execution_protection.hpp"
#include "launch/pinned_java.hpp"
#include "support/file_bytes.hpp"
#include "support/install_tree.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"
#include "trust/store.hpp"

namespace launcher::launch {
namespace {

namespace fs = std::filesystem;
using launcher::testing::TempTree;

// A data root whose install store caches one signed release of ostrel/live.
class LaunchBundleTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so tmp_ exists before store_ is rooted at its
  // installs directory.
  LaunchBundleTest()
      : key_(testing::TestKey::make("k1")),
        release_(testing::make_release({{"client.jar", "jar"}, {"assets/a.txt", "a"}})),
        store_(tmp_ / "installs") {}

  // The dev and production caches of a release live in separate directories under its target
  // directory.
  fs::path cache_dir(bool dev) const {
    return testing::target_dir(tmp_ / "installs", release_) / (dev ? "manifests-dev" : "manifests");
  }

  // The sidecar is a detached signature over the manifest bytes for the manifest role, stored as
  // <digest>.sig; passing false leaves the cached manifest unsigned.
  void cache(bool dev, bool with_sidecar = true) {
    testing::cache_release(tmp_ / "installs", release_, dev);
    if (with_sidecar) {
      testing::write_bytes(cache_dir(dev) / (release_.digest + ".sig"),
                           key_.sidecar(catalog::manifest_role, release_.bytes));
    }
  }

  // EXPECT_TRUE only records a failure, so a failed make would still be dereferenced here.
  trust::TrustAnchor anchor() const {
    auto anchor = trust::TrustAnchor::make("k1", key_.public_hex, 1);
    EXPECT_TRUE(anchor);
    return *anchor;
  }

  // Writes a genesis trust store holding only the test key's anchor at trust-store.json in the
  // data root. Production authorization succeeds only after this.
  void trust_production() const {
    ASSERT_TRUE(trust::TrustStoreCore::genesis(anchor()).save_to(tmp_ / "trust-store.json"));
  }

  std::expected<VerifiedLaunchBundle, CoreError> authorize(bool dev) const {
    return authorize_launch_bundle(store_, tmp_.path(), dev, "ostrel", "live", release_.digest);
  }

  // Every launch refusal is an invalid_argument error under the "launch" operation.
  static CoreError refused(std::string message) {
    return CoreError::invalid_argument("launch", std::move(message));
  }

  TempTree tmp_;
  testing::TestKey key_;
  testing::TestRelease release_;
  install::InstallStore store_;
};

// Each step removes one missing piece in order: no cache is an I/O error, then the missing
// sidecar, then the missing trust anchor, then success. The bundle keeps the manifest's artifact
// order and takes its runtime from the first platform entry.
TEST_F(LaunchBundleTest, ProductionReverifiesTheCachedManifestIntoThisPlatformsBundle) {
  EXPECT_EQ(authorize(false).error(),
            CoreError::io("launch manifest unavailable for ostrel/live@" + release_.digest));
  cache(false, false);
  EXPECT_EQ(authorize(false).error(),
            refused("cached manifest lacks its detached sidecar; cannot production re-verify"));
  cache(false);
  EXPECT_EQ(authorize(false).error(),
            refused("cached manifest failed production re-verification (no-trust-anchor)"));
  trust_production();
  auto bundle = authorize(false);
  ASSERT_TRUE(bundle) << bundle.error().message();
  EXPECT_EQ(bundle->version, release_.digest);
  EXPECT_EQ(bundle->main_class, "net.ostrel.Main");
  ASSERT_EQ(bundle->artifacts.size(), 2u);
  EXPECT_EQ(bundle->artifacts[1].name, "assets/a.txt");
  EXPECT_EQ(bundle->artifacts[1].sha256, crypto::sha256_hex("a"));
  EXPECT_EQ(bundle->runtime, release_.manifest.platforms[0].runtime);
  // Development mode never reads the production cache.
  EXPECT_EQ(authorize(true).error().kind(), CoreError::Kind::Io);
}

TEST_F(LaunchBundleTest, AManifestWithoutThisPlatformsBundleIsWrongTarget) {
  // The altered manifest is signed again by cache() and its digest recomputed so the cache paths
  // match. It is validly signed but has no bundle for this platform.
  auto value = testing::manifest_value("k1");
  value["platforms"][0]["arch"] = "aarch64";
  release_.bytes = value.dump();
  release_.digest = crypto::sha256_hex(release_.bytes);
  release_.manifest = *catalog::manifest_from_json_bytes(release_.bytes);
  cache(false);
  trust_production();
  EXPECT_EQ(authorize(false).error().message(),
            refused("cached manifest failed production re-verification (wrong-target)").message());
}

// The dev anchor is read from <digest>.devkey beside the cached manifest: missing, then truncated
// JSON, then the real anchor, then a different key under the same id "k1". Only the message prefix
// is checked for the last refusal.
TEST_F(LaunchBundleTest, DevelopmentVerifiesAgainstTheAnchorBesideTheFixture) {
  trust_production();  // would accept the manifest, but development never asks it
  cache(true);
  EXPECT_EQ(authorize(true).error(),
            refused("dev cached manifest lacks its authorizing anchor; cannot re-verify fixture "
                    "authorization"));
  const fs::path devkey = cache_dir(true) / (release_.digest + ".devkey");
  testing::write_bytes(devkey, "{\"version\":1");
  EXPECT_EQ(authorize(true).error(),
            refused("dev authorizing anchor is corrupt; cannot re-verify fixture authorization"));
  testing::write_bytes(devkey, codec::to_text(anchor()));
  auto bundle = authorize(true);
  ASSERT_TRUE(bundle) << bundle.error().message();
  EXPECT_EQ(bundle->artifacts.size(), 2u);

  auto other = testing::TestKey::make("k1");
  auto foreign = trust::TrustAnchor::make("k1", other.public_hex, 1);
  testing::write_bytes(devkey, codec::to_text(*foreign));
  auto refused_fixture = authorize(true);
  ASSERT_FALSE(refused_fixture);
  EXPECT_TRUE(refused_fixture.error().message().find(
                  "dev cached manifest failed fixture re-verification (") != std::string::npos)
      << refused_fixture.error().message();
}

// Only names ending in .jar in any case join the class path, with ':' separators and in bundle
// order. With no JAR the flag decides between refusal and the generation directory alone, and a
// generation path containing ':' is an I/O error.
TEST(ClasspathTest, KeepsJarArtifactsInBundleOrder) {
  const fs::path gen = "/g";
  const std::vector<ArtifactEntry> artifacts = {{"lib/a.JAR", "u", "", 1, false},
                                                {"readme.txt", "u", "", 1, false},
                                                {"b.jar", "u", "", 1, false}};
  EXPECT_EQ(classpath_for_launch(artifacts, gen, false), "/g/lib/a.JAR:/g/b.jar");
  const std::vector<ArtifactEntry> no_jar = {{"readme.txt", "u", "", 1, false}};
  EXPECT_EQ(classpath_for_launch(no_jar, gen, false).error(),
            CoreError::invalid_argument(
                "launch", "no authorized JAR artifacts in the launch bundle; refusing launch"));
  EXPECT_EQ(classpath_for_launch(no_jar, gen, true), "/g");
  EXPECT_EQ(classpath_for_launch(artifacts, "/g:h", false).error().kind(), CoreError::Kind::Io);
}

// open() refuses a missing path and a directory. verify_hash reports a mismatch as expected versus
// actual digest under the artifact "runtime:bin/java", and an unreadable file puts the OS error
// text in the found field.
TEST(PinnedJavaTest, AFileWhoseBytesChangedReportsItsActualDigest) {
  TempTree tmp;
  tmp.file("java", "java bytes");
  EXPECT_EQ(PinnedJava::open(tmp / "missing").error(),
            CoreError::io("java is not a file: " + (tmp / "missing").string()));
  EXPECT_EQ(PinnedJava::open(tmp.path()).error().kind(), CoreError::Kind::Io);
  auto pinned = PinnedJava::open(tmp / "java");
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(PinnedJava::verify_hash(pinned->path(), crypto::sha256_hex("java bytes"), "op"));
  EXPECT_EQ(PinnedJava::verify_hash(pinned->path(), crypto::sha256_hex("other"), "op").error(),
            CoreError::verification_mismatch("op", "runtime:bin/java",
                                             "sha256=" + crypto::sha256_hex("other"),
                                             "sha256=" + crypto::sha256_hex("java bytes")));
  auto unreadable = PinnedJava::verify_hash(tmp / "missing", "x", "op");
  EXPECT_EQ(unreadable.error().fields()[3], "unreadable: No such file or directory (os error 2)");
}

// Linux seals JAR inputs but not the runtime and lists one residual; macOS lists three. An unknown
// platform gets every guarantee false and a single residual naming it. The final assertion holds
// only on Linux builds.
TEST(ExecutionProtectionTest, StatesWhatEachPlatformSeals) {
  const auto linux_protection = execution_protection_for("linux");
  EXPECT_TRUE(linux_protection.sealed_jar_inputs);
  EXPECT_FALSE(linux_protection.sealed_runtime);
  EXPECT_TRUE(linux_protection.owner_independent_transport);
  EXPECT_EQ(linux_protection.residuals.size(), 1u);
  EXPECT_EQ(execution_protection_for("macos").residuals.size(), 3u);
  EXPECT_EQ(execution_protection_for("freebsd"),
            (ExecutionProtection{
                false, false, false, {"unsupported platform 'freebsd': no execution guarantees"}}));
  EXPECT_EQ(build_os_word(), "linux");
}

}  // namespace
}  // namespace launcher::launch
