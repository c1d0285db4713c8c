/*
 * Tests applying a file-by-file archive patch: a gzip-wrapped stream carrying a plan of base
 * ranges to uncompress, a bsdiff delta and ranges of the new image to recompress at given levels.
 * The fixtures build two jar-like archives from seeded pseudo-random text, so every run sees the
 * same bytes. apply_test_run hashes the blob, base and target itself, so only the input a case
 * breaks can make it fail. The cases cover byte-exact rebuilds, the order of the digest and limit
 * checks, refusals from each parsing stage, recompression at the wrong level, a wrong base,
 * running out of memory in a helper process and the default limits.
 */
#include "patch/apply.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>

#include "crypto/sha256.hpp"
#include "support/build_paths.hpp"
#include "support/file_bytes.hpp"
#include "support/patch_writer.hpp"
#include "support/spawn.hpp"
#include "support/temp_tree.hpp"

namespace launcher::patch {
namespace {

using testing::JarEntry;
using testing::PatchBytes;

// Gives the hex sha256 of the raw bytes; the same helper digests the blob, the base and the
// target.
std::string apply_test_sha(const PatchBytes& bytes) {
  return crypto::sha256_hex(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Deterministic filler: a linear congruential step per character picks one of 22 symbols from the
// bits above bit 20. Equal seeds give equal text, so both jars' Kept.class entries match byte for
// byte.
std::string apply_test_text(std::size_t size, std::uint32_t seed) {
  std::string text(size, ' ');
  for (auto& c : text) {
    seed = seed * 1664525u + 1013904223u;
    c = "abcdefghijklmnop{}();\n"[(seed >> 20) % 22];
  }
  return text;
}

// An old and a new jar-like archive: classes changed, added, removed and stored, at several
// deflate levels.
struct ApplyTestJars {
  PatchBytes old_jar;
  PatchBytes new_jar;
};

ApplyTestJars apply_test_jars(int level) {
  std::string shared = apply_test_text(40'000, 1);
  std::string changed = shared;
  // Replaces 500 bytes at offset 10'000 with 700 new ones, so Main.class changes in the middle and
  // grows by 200 bytes.
  changed.replace(10'000, 500, apply_test_text(700, 2));
  // The manifest is at level 0, and Gone and Kept keep levels 9 and 1 whatever the test's level,
  // so every archive mixes several levels.
  std::vector<JarEntry> old_entries = {
      {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n", 0},
      {"a/Main.class", shared, level},
      {"a/Gone.class", apply_test_text(3000, 3), 9},
      {"a/Kept.class", apply_test_text(8000, 4), 1},
  };
  std::vector<JarEntry> new_entries = {
      {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\nMain-Class: a.Main\n", 0},
      {"a/Main.class", changed, level},
      {"a/Kept.class", apply_test_text(8000, 4), 1},
      {"a/New.class", apply_test_text(5000, 5), level},
  };
  return {testing::make_jar(old_entries), testing::make_jar(new_entries)};
}

// Limits default to PatchLimits{}, and the real digests and target size are passed, so only the
// patch content decides the outcome.
PatchOutcome apply_test_run(const PatchBytes& base, const PatchBytes& blob,
                            const PatchBytes& target, const PatchLimits& limits = {}) {
  return apply_patch_with_limits(base, blob, apply_test_sha(blob), apply_test_sha(base),
                                 target.size(), apply_test_sha(target), limits);
}

TEST(PatchApplyTest, RebuildsTheNewArchiveByteForByteAtEveryLevel) {
  for (int level = 1; level <= 9; ++level) {
    auto jars = apply_test_jars(level);
    auto fields = testing::plan_file_by_file(jars.old_jar, jars.new_jar);
    // Three deflated entries per side: old Main, Gone and Kept, and new Main, Kept and New; the
    // level-0 manifest needs no range.
    ASSERT_EQ(fields.uncompress.size(), 3u) << level;
    ASSERT_EQ(fields.recompress.size(), 3u) << level;
    for (int members : {1, 2}) {
      // The same stream split into one or two gzip members must decode to the same result.
      auto blob = testing::gzip_members(testing::write_patch_stream(fields), members);
      auto out = apply_test_run(jars.old_jar, blob, jars.new_jar);
      ASSERT_TRUE(out) << "level " << level << ": " << out.error().message;
      EXPECT_EQ(*out, jars.new_jar) << "level " << level;
      // The blob must be under half the new archive's size, which shows unchanged content is
      // diffed rather than shipped whole.
      EXPECT_LT(blob.size(), jars.new_jar.size() / 2) << "level " << level;
    }
  }
}

TEST(PatchApplyTest, APlanWithoutRangesPatchesTheBaseAsItIs) {
  PatchBytes base = testing::patch_bytes(apply_test_text(20'000, 7));
  PatchBytes target = base;
  // Inserts three bytes at offset 5000; with no ranges in the plan, the delta runs over the raw
  // base.
  target.insert(target.begin() + 5000, {'n', 'e', 'w'});
  testing::PatchStreamFields fields;
  fields.delta = testing::make_bsdiff_delta(base, target);
  auto out =
      apply_test_run(base, testing::gzip_members(testing::write_patch_stream(fields)), target);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, target);

  testing::PatchStreamFields to_nothing;
  // A delta to an empty target yields an empty output, not an error.
  to_nothing.delta = testing::make_bsdiff_delta(base, {});
  auto empty =
      apply_test_run(base, testing::gzip_members(testing::write_patch_stream(to_nothing)), {});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
}

TEST(PatchApplyTest, RefusesInTheOrderOfItsChecks) {
  auto jars = apply_test_jars(6);
  PatchBytes blob = testing::make_file_by_file_patch(jars.old_jar, jars.new_jar);
  const std::string blob_sha = apply_test_sha(blob);
  const std::string base_sha = apply_test_sha(jars.old_jar);
  const std::string target_sha = apply_test_sha(jars.new_jar);
  const std::uint64_t size = jars.new_jar.size();
  // Upper-cased hex differs as text, and the cases expect a mismatch, so digests are compared
  // case-sensitively.
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // The level-1 new archive differs from the level-6 one, which gives the valid digest of another
  // target.
  PatchBytes other_jar = apply_test_jars(1).new_jar;
  const std::string other_sha = apply_test_sha(other_jar);
  struct Case {
    std::string name;
    std::string blob_sha, base_sha;
    std::uint64_t size;
    std::string target_sha;
    // Braced limits give the decompressed, work, range and directive caps in that order, as the
    // cases' messages show.
    PatchLimits limits;
    PatchError error;
  };
  // Each case breaks one input, and the order shows in the data. "blob digest in upper case" also
  // has an empty base digest, yet it fails on the blob. "base digest" also asks for 1 << 40 bytes,
  // yet it fails on the base before the work cap.
  const std::vector<Case> cases = {
      {"blob digest",
       base_sha,
       base_sha,
       size,
       target_sha,
       {},
       {"patch blob sha256 mismatch", PatchErrorKind::BlobMismatch}},
      {"blob digest in upper case",
       upper(blob_sha),
       "",
       size,
       target_sha,
       {},
       {"patch blob sha256 mismatch", PatchErrorKind::BlobMismatch}},
      {"base digest",
       blob_sha,
       upper(base_sha),
       1ull << 40,
       target_sha,
       {},
       {"base from_hash mismatch", PatchErrorKind::BaseMismatch}},
      {"target over the work cap",
       blob_sha,
       base_sha,
       1000,
       target_sha,
       {1 << 20, 999, 8, 64},
       {"expected output 1000 exceeds the 999 byte work cap", PatchErrorKind::LimitExceeded}},
      {"stream over the decompressed cap",
       blob_sha,
       base_sha,
       size,
       target_sha,
       {100, 1 << 20, 8, 64},
       {"decompressed patch stream exceeds the 100 byte cap", PatchErrorKind::LimitExceeded}},
      {"ranges over the cap",
       blob_sha,
       base_sha,
       size,
       target_sha,
       {1 << 20, 1 << 20, 2, 1000},
       {"uncompression range count 3 exceeds the cap", PatchErrorKind::LimitExceeded}},
      {"directives over the cap",
       blob_sha,
       base_sha,
       size,
       target_sha,
       {1 << 20, 1 << 20, 8, 2},
       {"bsdiff directive count exceeds the cap of 2", PatchErrorKind::LimitExceeded}},
      {"target digest in upper case",
       blob_sha,
       base_sha,
       size,
       upper(target_sha),
       {},
       {"patched output size=" + std::to_string(size) + "/sha256=" + target_sha +
            " does not match size=" + std::to_string(size) + "/sha256=" + upper(target_sha),
        PatchErrorKind::OutputMismatch}},
      {"another target",
       blob_sha,
       base_sha,
       other_jar.size(),
       other_sha,
       {},
       {"patched output size=" + std::to_string(size) + "/sha256=" + target_sha +
            " does not match size=" + std::to_string(other_jar.size()) + "/sha256=" + other_sha,
        PatchErrorKind::OutputMismatch}},
      {"same digest, other size",
       blob_sha,
       base_sha,
       size + 1,
       target_sha,
       {},
       {"patched output size=" + std::to_string(size) + "/sha256=" + target_sha +
            " does not match size=" + std::to_string(size + 1) + "/sha256=" + target_sha,
        PatchErrorKind::OutputMismatch}},
  };
  for (const auto& c : cases) {
    auto out = apply_patch_with_limits(jars.old_jar, blob, c.blob_sha, c.base_sha, c.size,
                                       c.target_sha, c.limits);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
}

// Each stage's refusal reaches the caller unchanged, and nothing after it runs.
TEST(PatchApplyTest, HostilePatchesAreRefusedByTheStageThatMeetsThem) {
  auto jars = apply_test_jars(6);
  const auto good = testing::plan_file_by_file(jars.old_jar, jars.new_jar);
  struct Case {
    std::string name;
    std::function<void(testing::PatchStreamFields&)> damage;
    PatchError error;
  };
  // Each case damages a copy of a good plan; an empty expected message means only the kind is
  // compared.
  const std::vector<Case> cases = {
      {"identifier",
       [](auto& f) { f.identifier = "GFbFv2_0"; },
       {"bad patch identifier", PatchErrorKind::Malformed}},
      {"range past the base",
       [&](auto& f) { f.uncompress.back().second = jars.old_jar.size(); },
       {"uncompression range outside the base", PatchErrorKind::Malformed}},
      {"range off its stream",
       [](auto& f) { f.uncompress.front().first -= 1; },
       {"", PatchErrorKind::Malformed}},
      {"bsdiff signature",
       [](auto& f) { f.delta[0] = 'X'; },
       {"bad bsdiff signature", PatchErrorKind::Malformed}},
      {"range past the new image",
       [](auto& f) { f.recompress.back().length = std::uint64_t{1} << 40; },
       {"recompression range outside the new image", PatchErrorKind::Malformed}},
      {"delta cut short",
       [](auto& f) { f.delta.resize(f.delta.size() / 2); },
       {"", PatchErrorKind::Malformed}},
  };
  for (const auto& c : cases) {
    auto fields = good;
    c.damage(fields);
    // Two gzip members, so the damage is met only after the members are joined.
    auto blob = testing::gzip_members(testing::write_patch_stream(fields), 2);
    auto out = apply_test_run(jars.old_jar, blob, jars.new_jar);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind, c.error.kind) << c.name << ": " << out.error().message;
    if (!c.error.message.empty()) {
      EXPECT_EQ(out.error().message, c.error.message) << c.name;
    }
  }
}

TEST(PatchApplyTest, ARecompressionOtherThanThePublishersIsAnOutputMismatch) {
  auto jars = apply_test_jars(6);
  auto fields = testing::plan_file_by_file(jars.old_jar, jars.new_jar);
  // Swaps each range's level (9 becomes 8, any other becomes 9), so the rebuilt archive must fail
  // the final output check.
  for (auto& range : fields.recompress) range.level = range.level == 9 ? 8 : 9;
  auto out = apply_test_run(
      jars.old_jar, testing::gzip_members(testing::write_patch_stream(fields)), jars.new_jar);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, PatchErrorKind::OutputMismatch);
}

TEST(PatchApplyTest, ABaseThatIsNotThePublishersOldArchiveIsRefused) {
  auto jars = apply_test_jars(6);
  PatchBytes blob = testing::make_file_by_file_patch(jars.old_jar, jars.new_jar);
  // A patch for another base: its ranges do not fall on this base's deflate streams.
  PatchBytes other_base = jars.new_jar;
  auto out = apply_test_run(other_base, blob, jars.new_jar);
  ASSERT_FALSE(out);
  // Either kind is accepted: which stage first meets the wrong base depends on where the plan's
  // ranges land in it.
  EXPECT_TRUE(out.error().kind == PatchErrorKind::Malformed ||
              out.error().kind == PatchErrorKind::OutputMismatch)
      << out.error().message;
}

// Sanitizers reserve more address space than any limit this test could set.
#if defined(__SANITIZE_ADDRESS__)
#define PATCH_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PATCH_TEST_UNDER_ASAN 1
#endif
#endif

TEST(PatchApplyTest, RunningOutOfMemoryIsALimitRefusal) {
#ifdef PATCH_TEST_UNDER_ASAN
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#else
  testing::TempTree tree;
  auto log = tree.path() / "stderr";
  // The address-space limit is applied in a separate helper process, so this test process keeps
  // its own limits.
  pid_t pid =
      testing::spawn_quiet({std::filesystem::path(::launcher::testing::build_paths::helper_dir) /
                            "test_helper_patch_memory_limit"},
                           log);
  // A pid of 0 means the helper could not be started.
  ASSERT_NE(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The helper must exit normally rather than be killed by a signal, and its stderr must hold only
  // the refusal line.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << testing::read_bytes(log);
  EXPECT_EQ(testing::read_bytes(log), "patch attempt exceeds the available memory\n");
#endif
}

TEST(PatchLimitsTest, DefaultsAreTheStagingFigures) {
  PatchLimits limits;
  EXPECT_EQ(limits.decompressed_cap, 1'073'741'824u);
  // The work cap is twice the decompressed cap.
  EXPECT_EQ(limits.work_cap, 2'147'483'648u);
  EXPECT_EQ(limits.range_cap, 100'000u);
  EXPECT_EQ(limits.directive_cap, 1'000'000u);
}

}  // namespace
}  // namespace launcher::patch
