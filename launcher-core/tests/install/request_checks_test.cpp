/*
 * Checks the request validation done before an install touches disk: operation ids used as staging
 * names, version specs parsed from text and matched against a manifest, artifact count and size
 * limits, platform bundle selection and receipt provenance. Each refusal is compared with an exact
 * CoreError value, so any change to a message text fails these tests. The last test arms two
 * ActiveOpGuards for one game, channel and operation triple and shows that the inner guard's
 * destruction already removes the triple while the outer guard is still alive.
 */
#include "install/request_checks.hpp"

#include <gtest/gtest.h>

#include "install/active_op_guard.hpp"
#include "install/install_opts.hpp"

namespace launcher::install {
namespace {

// Builds the invalid_argument error for the install_update operation, so each refusal below is
// matched on kind, operation and message together.
CoreError install_refusal(std::string message) {
  return CoreError::invalid_argument("install_update", std::move(message));
}

TEST(InstallRequestChecksTest, OperationIds) {
  // Each refused id would be unusable as one directory name: it is empty, names the current or
  // parent directory, holds a separator of either style, or carries an embedded NUL. The last view
  // is built with an explicit length of 3 so the NUL is kept instead of ending the string.
  for (const std::string_view refused :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(check_op_id(refused),
              std::unexpected(install_refusal("operation_id is not a safe staging name")));
  }
  // Dots are refused only as the exact names . and ..; runs of three dots, leading dots and inner
  // dots pass, and a 300-character id still passes.
  for (const std::string& passes :
       {std::string("..."), std::string(".hidden"), std::string("a.b"), std::string(300, 'x')}) {
    EXPECT_TRUE(check_op_id(passes)) << passes;
  }
}

TEST(InstallRequestChecksTest, VersionSpecs) {
  using V = VersionSpec;
  // Only lowercase latest becomes Latest. Digits, optionally after one leading plus, become a
  // Sequence with leading zeros dropped, up to the uint64 maximum 18446744073709551615. One more
  // overflows and, like a lone plus, a minus sign, a letter or a leading space, falls back to a
  // Digest that holds the text unchanged.
  const std::vector<std::pair<std::string, V>> cases = {
      {"latest", V(V::Latest{})},
      {"Latest", V(V::Digest{"Latest"})},
      {"+42", V(V::Sequence{42})},
      {"0042", V(V::Sequence{42})},
      {"18446744073709551615", V(V::Sequence{18446744073709551615ULL})},
      {"18446744073709551616", V(V::Digest{"18446744073709551616"})},
      {"+", V(V::Digest{"+"})},
      {"-5", V(V::Digest{"-5"})},
      {"5a", V(V::Digest{"5a"})},
      {" 5", V(V::Digest{" 5"})},
  };
  for (const auto& [text, spec] : cases) EXPECT_EQ(V::parse(text), spec) << text;
  // Empty text is refused with an error instead of becoming an empty Digest.
  EXPECT_EQ(V::parse(""), std::unexpected(install_refusal("version must not be empty")));

  const std::string digest(64, 'a');
  // matches_manifest takes the manifest digest and release sequence: Latest accepts this manifest,
  // a Sequence must equal the sequence (3 matches, 4 does not), and a Digest compares
  // case-sensitively, so 64 uppercase A fail against 64 lowercase a.
  EXPECT_TRUE(V(V::Latest{}).matches_manifest(digest, 3));
  EXPECT_TRUE(V(V::Sequence{3}).matches_manifest(digest, 3));
  EXPECT_FALSE(V(V::Sequence{4}).matches_manifest(digest, 3));
  EXPECT_TRUE(V(V::Digest{digest}).matches_manifest(digest, 3));
  EXPECT_FALSE(V(V::Digest{std::string(64, 'A')}).matches_manifest(digest, 3));
}

// Makes count default artifacts that share one size; only the sizes matter to check_limits.
std::vector<catalog::Artifact> sized(std::size_t count, std::uint64_t size) {
  std::vector<catalog::Artifact> list(count);
  for (auto& artifact : list) artifact.size = size;
  return list;
}

TEST(InstallRequestChecksTest, LimitsAtTheirBoundaries) {
  const InstallLimits defaults;
  // The defaults are 10'000 files, 2^30 bytes per artifact, 2^32 bytes in all, 2^30 bytes per
  // patch blob and 2^31 bytes per patch base.
  EXPECT_EQ(defaults.max_artifacts, 10'000u);
  EXPECT_EQ(defaults.max_artifact_bytes, 1'073'741'824u);
  EXPECT_EQ(defaults.max_install_bytes, 4'294'967'296u);
  EXPECT_EQ(defaults.max_patch_blob_bytes, 1'073'741'824u);
  EXPECT_EQ(defaults.max_patch_base_bytes, 2'147'483'648u);

  // Every limit is inclusive. 10'000 files pass and 10'001 fail, and one byte over the
  // per-artifact limit fails. Four artifacts of exactly 2^30 bytes reach the 2^32 total, while
  // five make 5368709120 bytes and fail. An empty list passes.
  EXPECT_TRUE(check_limits(sized(10'000, 1)));
  EXPECT_EQ(check_limits(sized(10'001, 1)),
            std::unexpected(install_refusal("artifact count 10001 exceeds the 10000 file limit")));
  EXPECT_EQ(check_limits(sized(1, 1'073'741'825)),
            std::unexpected(
                install_refusal("artifact size 1073741825 exceeds the 1073741824 byte limit")));
  EXPECT_TRUE(check_limits(sized(4, 1'073'741'824)));
  EXPECT_EQ(check_limits(sized(5, 1'073'741'824)),
            std::unexpected(
                install_refusal("install output 5368709120 exceeds the 4294967296 byte limit")));
  EXPECT_TRUE(check_limits({}));

  // With custom limits, 2 × 7 = 14 fits the total of 15. 2 × 8 = 16 exceeds it even though each
  // file is under 10. Three files exceed the count of 2, and 11 bytes exceeds the per-file 10.
  InstallLimits small;
  small.max_artifacts = 2;
  small.max_artifact_bytes = 10;
  small.max_install_bytes = 15;
  EXPECT_TRUE(check_limits(sized(2, 7), small));
  EXPECT_FALSE(check_limits(sized(3, 1), small));
  EXPECT_FALSE(check_limits(sized(1, 11), small));
  EXPECT_FALSE(check_limits(sized(2, 8), small));
}

TEST(InstallRequestChecksTest, PlatformAndProvenance) {
  catalog::GameManifest manifest;
  manifest.game = "g";
  manifest.channel = "live";
  manifest.release_sequence = 7;
  catalog::PlatformBundle other;
  other.os = catalog::OsName::windows;
  manifest.platforms.push_back(other);
  const auto platform = current_platform();
  ASSERT_TRUE(platform);
  // The test asserts that the host reports linux on x86_64, so it fails on any other host.
  EXPECT_EQ(*platform, (Platform{catalog::OsName::linux, catalog::ArchName::x86_64}));
  // A bundle for another OS does not count: platform_artifacts refuses until a bundle matching
  // both os and arch is added, then returns that bundle's artifacts.
  EXPECT_EQ(platform_artifacts(manifest, platform->first, platform->second),
            std::unexpected(install_refusal("manifest has no bundle for the current platform")));
  catalog::PlatformBundle mine;
  mine.os = platform->first;
  mine.arch = platform->second;
  mine.artifacts = sized(2, 1);
  manifest.platforms.push_back(mine);
  auto artifacts = platform_artifacts(manifest, platform->first, platform->second);
  ASSERT_TRUE(artifacts);
  EXPECT_EQ(artifacts->size(), 2u);

  trust::InstallReceipt receipt;
  receipt.game = "g";
  receipt.channel = "live";
  receipt.release_sequence = 7;
  // The receipt passes while its game, channel and release sequence equal the manifest's and its
  // schema is left at its default. Each change below alters one of these, and the check then fails
  // with an io error rather than invalid_argument.
  EXPECT_TRUE(check_input_provenance(manifest, receipt, "install"));
  const auto refused =
      std::unexpected(CoreError::io("install input receipt does not match the verified manifest"));
  using Change = void (*)(trust::InstallReceipt&);
  // Unary plus turns each captureless lambda into a plain function pointer, so the braced list has
  // the single element type Change.
  for (const Change change : {
           +[](trust::InstallReceipt& r) { r.schema = 2; },
           +[](trust::InstallReceipt& r) { r.game = "h"; },
           +[](trust::InstallReceipt& r) { r.channel = "beta"; },
           +[](trust::InstallReceipt& r) { r.release_sequence = 8; },
       }) {
    // Each case mutates a fresh copy, so only one field differs from the accepted receipt.
    auto changed = receipt;
    change(changed);
    EXPECT_EQ(check_input_provenance(manifest, changed, "install"), refused);
  }
}

TEST(InstallRequestChecksTest, ActiveOpGuardRemovesItsTriple) {
  auto set = std::make_shared<ActiveOpSet>();
  const auto running = [&] {
    const std::lock_guard lock(set->mutex);
    return set->entries.contains({"g", "live", "op"});
  };
  {
    // Both guards arm the same triple. Destroying the inner one already takes the triple out of
    // the set, and it stays out after the outer one is destroyed.
    auto first = ActiveOpGuard::arm(set, "g", "live", "op");
    {
      auto second = ActiveOpGuard::arm(set, "g", "live", "op");
      EXPECT_TRUE(running());
    }
    EXPECT_FALSE(running());
  }
  EXPECT_FALSE(running());
}

}  // namespace
}  // namespace launcher::install
