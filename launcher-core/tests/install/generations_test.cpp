/*
 * Tests InstallStore on placed generations under <target>/versions/<digest>/<generation>: opening
 * them, checking their files against the manifest artifacts, and validating a generation reference
 * together with its completion record and cached manifest. Before each test, the fixture caches a
 * two-artifact release and places generation 2 with operation id "op-7". Each test then damages
 * the tree in one way and checks which error the validating calls report. Most checks go through
 * validation_text, which reduces the result to "valid" or the error message.
 */
#include <gtest/gtest.h>

#include <functional>

#include "api/verify.hpp"
#include "crypto/sha256.hpp"
#include "install/completion_record.hpp"
#include "install/platform.hpp"
#include "install/store.hpp"
#include "support/file_bytes.hpp"
#include "support/install_tree.hpp"
#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

using testing::TempTree;
using testing::TestRelease;

class GenerationsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: tree, then store, then release. So the store's root
  // exists before release is made, and before the body caches and places it.
  GenerationsTest()
      : release(testing::make_release({{"game.jar", "jar bytes"}, {"lib/a.so", "library"}})) {
    testing::cache_release(tree.path(), release);
    testing::place_generation(tree.path(), release, 2, "op-7");
  }

  std::filesystem::path generation_dir() const {
    // The directory that place_generation filled for generation 2 of this release.
    return testing::target_dir(tree.path(), release) / "versions" / release.digest / "2";
  }
  std::filesystem::path completion_path() const {
    // The completion record sits in the target directory, beside versions, under a name built from
    // the digest and the generation number.
    return testing::target_dir(tree.path(), release) / completion_record_name(release.digest, 2);
  }
  std::span<const catalog::Artifact> artifacts() const {
    return release.manifest.platforms.at(0).artifacts;
  }
  std::expected<void, CoreError> validate() const {
    // Validates the reference to generation 2, the only generation the fixture places.
    return store.validate_generation_ref("ostrel", "live", release.at(2));
  }
  std::string validation_text() const {
    auto valid = validate();
    return valid ? std::string("valid") : valid.error().message();
  }

  TempTree tree;
  InstallStore store{tree.path()};
  TestRelease release;
};

TEST_F(GenerationsTest, OpenGenerationTellsAbsenceFromRefusal) {
  ASSERT_TRUE(store.open_generation("ostrel", "live", release.digest, 2));
  // These four refusals are all reported as the same not_found error. The digest ending in an
  // upper-case letter, the digest one character short (63), the real digest with the unplaced
  // generation 3, and the well-formed but uncached digest of 64 'c' all give it. So a malformed
  // digest reads as absent.
  const std::string upper = std::string(63, 'a') + "A";
  for (const auto& [digest, generation] :
       {std::pair{upper, 2ull}, std::pair{std::string(63, 'a'), 2ull},
        std::pair{release.digest, 3ull}, std::pair{std::string(64, 'c'), 2ull}}) {
    auto opened = store.open_generation("ostrel", "live", digest, generation);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(),
              CoreError::not_found("installed-generation",
                                   "ostrel/live@" + digest + "/" + std::to_string(generation)));
  }
  // For the absent generation 3, the validating calls do not report not_found. They fold the
  // absence into "generation bytes do not verify".
  EXPECT_FALSE(store.generation_files_valid("ostrel", "live", artifacts(), 3, release.digest));
  EXPECT_EQ(store.open_validated_generation("ostrel", "live", release.at(3)).error(),
            CoreError::io("generation bytes do not verify"));

  // A link at any level of versions/<digest>/<generation> is refused, not followed.
  const auto target = testing::target_dir(tree.path(), release);
  // Moves the real directory away and links its old path to it. The relative target resolves from
  // versions/<digest> up two levels to target/moved, so the generation is reachable only through a
  // directory symlink.
  std::filesystem::rename(generation_dir(), target / "moved");
  std::filesystem::create_directory_symlink("../../moved", generation_dir());
  auto linked = store.open_generation("ostrel", "live", release.digest, 2);
  ASSERT_FALSE(linked);
  // rfind at position 0 returning 0 means the message starts with the refusal prefix.
  EXPECT_EQ(linked.error().message().rfind(
                "io error: generation resolution refused: refusing non-directory at ", 0),
            0u);
  // The file check and the validation do not pass the link's refusal through. They report it as
  // bytes that do not verify.
  EXPECT_FALSE(store.generation_files_valid("ostrel", "live", artifacts(), 2, release.digest));
  EXPECT_EQ(validation_text(), "io error: generation bytes do not verify");
}

TEST_F(GenerationsTest, AValidGenerationPassesEveryCheck) {
  EXPECT_EQ(validation_text(), "valid");
  EXPECT_TRUE(store.generation_files_valid("ostrel", "live", artifacts(), 2, release.digest));
  auto opened = store.open_validated_generation("ostrel", "live", release.at(2));
  ASSERT_TRUE(opened);
  // label() gives a canonical path, so the expected path canonicalizes the temp root too. This
  // keeps the comparison true if the temp directory is reached through a link.
  EXPECT_EQ(opened->label(), (std::filesystem::canonical(tree.path()) / "ostrel/live/versions" /
                              release.digest / "2")
                                 .string());
}

TEST_F(GenerationsTest, TheCompletionRecordMustBeThereReadableAndNameTheGeneration) {
  // Digest, generation 2, two verified files (one for each artifact), the manifest's release
  // sequence and the operation id the fixture placed with.
  const CompletionRecord good{release.digest, 2, 2, release.manifest.release_sequence, "op-7"};
  struct Case {
    std::optional<std::string> record;  // none: removed
    std::string result;
  };
  // Replaces the encoded record's opening brace with one that starts with an extra "note" member.
  // Its expected result is "valid", so unknown keys are tolerated.
  const std::string extra_key = R"({"note":"x",)" + encode_completion_record(good).substr(1);
  auto other_generation = good;
  other_generation.generation = 3;
  auto other_sequence = good;
  other_sequence.release_sequence += 1;
  // The fourth record has digest, generation, file count and sequence but no operation id, and it
  // is reported as unreadable. A wrong generation is an identity mismatch, while a wrong release
  // sequence is a completion/manifest mismatch.
  const std::vector<Case> cases = {
      {encode_completion_record(good), "valid"},
      {extra_key, "valid"},
      {std::nullopt, "io error: generation is missing its completion record"},
      {R"({"digest":")" + release.digest +
           R"(","generation":2,"verified_files":2,"release_sequence":5})",
       "io error: generation completion record unreadable"},
      {encode_completion_record(other_generation),
       "io error: generation completion identity mismatch"},
      {encode_completion_record(other_sequence),
       "io error: generation completion/manifest identity mismatch"},
  };
  for (const auto& c : cases) {
    // Each case starts from no record; a nullopt case leaves it removed.
    std::filesystem::remove(completion_path());
    if (c.record) testing::write_bytes(completion_path(), *c.record);
    EXPECT_EQ(validation_text(), c.result) << c.record.value_or("(absent)");
  }
  // A completion record that is a link is as good as missing.
  std::filesystem::remove(completion_path());
  // Writes a well-formed record outside the target and links to it, so the only thing wrong is the
  // link itself.
  testing::write_bytes(tree / "elsewhere.json", encode_completion_record(good));
  std::filesystem::create_symlink(tree / "elsewhere.json", completion_path());
  EXPECT_EQ(validation_text(), "io error: generation is missing its completion record");

  auto fewer = good;
  fewer.verified_files = 1;
  std::filesystem::remove(completion_path());
  testing::write_bytes(completion_path(), encode_completion_record(fewer));
  // The record claims 1 verified file against 2 artifacts. The error takes its operation id from
  // the record, "op-7", and names the whole generation.
  EXPECT_EQ(validate().error(),
            CoreError::verification_mismatch("op-7", "<generation>", "2 verified files",
                                             "1 verified files recorded"));
}

TEST_F(GenerationsTest, TheManifestComesFromEitherCacheAndMustMatchTheTarget) {
  const auto target = testing::target_dir(tree.path(), release);
  // With the manifest found only under manifests-dev, validation still passes. Removing that copy
  // as well leaves no manifest for the digest.
  std::filesystem::rename(target / "manifests", target / "manifests-dev");
  EXPECT_EQ(validation_text(), "valid");
  std::filesystem::remove_all(target / "manifests-dev");
  EXPECT_EQ(validation_text(), "io error: generation manifest missing for the referenced digest");

  // The same files under another channel's name do not validate as this target's.
  const auto beta = testing::make_release({{"game.jar", "jar bytes"}}, 5, "ostrel", "beta");
  testing::cache_release(tree.path(), beta);
  std::filesystem::create_directories(tree / "ostrel/live/manifests");
  std::filesystem::copy(tree / "ostrel/beta/manifests", tree / "ostrel/live/manifests",
                        std::filesystem::copy_options::recursive);
  testing::place_generation(tree.path(), beta, 1);
  std::filesystem::create_directories(tree / "ostrel/live/versions" / beta.digest);
  std::filesystem::rename(tree / "ostrel/beta/versions" / beta.digest / "1",
                          tree / "ostrel/live/versions" / beta.digest / "1");
  std::filesystem::rename(tree / "ostrel/beta" / completion_record_name(beta.digest, 1),
                          tree / "ostrel/live" / completion_record_name(beta.digest, 1));
  // Even with every file where live expects it, the beta release fails validation as live's.
  EXPECT_EQ(store.validate_generation_ref("ostrel", "live", beta.at(1)).error().message(),
            "io error: generation completion/manifest identity mismatch");
}

TEST_F(GenerationsTest, ThePlacedTreeMustHoldExactlyTheArtifacts) {
  const auto gen = generation_dir();
  // "jar bytes" is 9 bytes, hence "size=9" before the manifest's hash.
  const std::string jar_expected =
      "size=9/sha256=" + release.manifest.platforms[0].artifacts[0].sha256;
  struct Case {
    std::function<void()> damage;
    CoreError error;
  };
  // In order: an extra file (3 present against 2), a missing file (1 present), a renamed file (the
  // count still matches but game.jar is missing), same-size different bytes (size 9 matches, the
  // hash differs), a symlink in place of the file, and a second hard link made outside the tree.
  const std::vector<Case> cases = {
      {[&] { testing::write_bytes(gen / "extra.txt", "x"); },
       CoreError::verification_mismatch("op-7", "<generation>", "2 placed artifact files",
                                        "3 files present")},
      {[&] { std::filesystem::remove(gen / "game.jar"); },
       CoreError::verification_mismatch("op-7", "<generation>", "2 placed artifact files",
                                        "1 files present")},
      {[&] {
         std::filesystem::remove(gen / "game.jar");
         testing::write_bytes(gen / "other.jar", "jar bytes");
       },
       CoreError::verification_mismatch("op-7", "game.jar", jar_expected,
                                        "missing from placed generation")},
      {[&] { testing::write_bytes(gen / "game.jar", "jar byteZ"); },
       CoreError::verification_mismatch("op-7", "game.jar", jar_expected,
                                        "size=9/sha256=" + crypto::sha256_hex("jar byteZ"))},
      {[&] {
         std::filesystem::remove(gen / "game.jar");
         std::filesystem::create_symlink(tree / "outside.jar", gen / "game.jar");
       },
       CoreError::verification_mismatch("op-7", "game.jar", "regular artifact file",
                                        "non-regular entry in placed generation")},
      {[&] { std::filesystem::create_hard_link(gen / "lib/a.so", tree / "a-link.so"); },
       CoreError::verification_mismatch("op-7", "lib/a.so", "regular artifact file",
                                        "non-regular entry in placed generation")},
  };
  // outside.jar has game.jar's exact bytes, so the symlink case fails only for being a link, not
  // for its content.
  testing::write_bytes(tree / "outside.jar", "jar bytes");
  for (const auto& c : cases) {
    // Each case rebuilds the generation and removes the stray hard link, so no case sees an
    // earlier case's damage.
    std::filesystem::remove_all(gen);
    std::filesystem::remove(tree / "a-link.so");
    testing::place_generation(tree.path(), release, 2, "op-7");
    c.damage();
    EXPECT_EQ(validate().error(), c.error);
    EXPECT_FALSE(store.generation_files_valid("ostrel", "live", artifacts(), 2, release.digest));
    auto dir = store.open_generation("ostrel", "live", release.digest, 2);
    // Opening the directory succeeds on every damaged tree; only the file checks fail.
    ASSERT_TRUE(dir);
    // verify_placed_files puts the operation id it is given, "op-9", in its error, not the
    // record's "op-7".
    EXPECT_EQ(store.verify_placed_files(*dir, artifacts(), "op-9").error().field("operation_id"),
              "op-9");
  }
}

TEST_F(GenerationsTest, AnEmptyBundleWithAnEmptyDirectoryValidates) {
  // A release with no artifacts: an empty generation directory has zero files against zero
  // artifacts and validates.
  const auto empty = testing::make_release({}, 8);
  testing::cache_release(tree.path(), empty);
  testing::place_generation(tree.path(), empty, 1);
  EXPECT_TRUE(store.validate_generation_ref("ostrel", "live", empty.at(1)));
  EXPECT_TRUE(store.generation_files_valid("ostrel", "live", {}, 1, empty.digest));
}

}  // namespace
}  // namespace launcher::install
