// Image pruning at the 30-day edges: references, download records and untracked files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "news/store.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_tree.hpp"

namespace launcher::news {
namespace {

// A fixed clock for every prune; thirty_days is 30 × 86,400 = 2,592,000 seconds, the age window
// probed at its edges.
constexpr std::uint64_t prune_now = 10'000'000;
constexpr std::uint64_t thirty_days = 2'592'000;

// The constructor creates the "ostrel" images directory up front, so only the test that removes it
// sees the missing-directory warning.
struct PruneFixture {
  launcher::testing::TempTree tree;
  NewsStore store{tree / "news"};
  std::filesystem::path images = store.game_dir("ostrel") / "images";

  PruneFixture() { std::filesystem::create_directories(images); }

  // A file in "images" whose modification time is `mtime`.
  std::filesystem::path image(const std::string& name, std::uint64_t mtime) const {
    const auto path = images / name;
    launcher::testing::write_bytes(path, "x");
    set_mtime(path, mtime);
    return path;
  }
  static void set_mtime(const std::filesystem::path& path, std::uint64_t mtime) {
    // Access and modification times are both set; AT_SYMLINK_NOFOLLOW makes utimensat stamp a link
    // itself rather than its target.
    const struct timespec times[2] = {{static_cast<time_t>(mtime), 0},
                                      {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

// Builds a 64-character name shaped like a lower-case hex digest; the digits '1' to '3' used below
// form well-formed names too.
std::string digest_named(char c) {
  return std::string(64, c);
}

TEST(NewsPruneTest, ReferencesAtTheThirtyDayEdge) {
  PruneFixture f;
  launcher::testing::LogCapture log;
  ImageRefState state;
  // Traced: 'a' sits exactly 30 days back and survives; 'b' is one second older and 'd' five
  // seconds older, so both are dropped; 'c' lies one second in the future and is dropped as well;
  // the key that is not a digest goes whatever its time.
  state.refs = {{digest_named('a'), prune_now - thirty_days},
                {digest_named('b'), prune_now - thirty_days - 1},
                {digest_named('c'), prune_now + 1},
                {digest_named('d'), prune_now - thirty_days - 5},
                {"not-a-digest", prune_now}};
  // A download record survives only beside a surviving reference: 'b' loses its reference and 'e'
  // never had one.
  state.downloaded = {{digest_named('a'), 1}, {digest_named('b'), 1}, {digest_named('e'), 1}};
  // Covered files keep whatever age they have.
  const auto a = f.image(digest_named('a'), 1);
  const auto b = f.image(digest_named('b'), prune_now);
  const auto c = f.image(digest_named('c'), prune_now);
  ASSERT_TRUE(f.store.prune_images("ostrel", state, prune_now));
  EXPECT_EQ(state.refs,
            (std::map<std::string, std::uint64_t>{{digest_named('a'), prune_now - thirty_days}}));
  EXPECT_EQ(state.downloaded, (std::map<std::string, std::uint64_t>{{digest_named('a'), 1}}));
  EXPECT_TRUE(std::filesystem::exists(a));
  EXPECT_FALSE(std::filesystem::exists(b));
  EXPECT_FALSE(std::filesystem::exists(c));
  // 'd' had no file: the failed deletion is logged and the reference dropped all the same.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("warning: [news] could not prune cached news image path="));
}

TEST(NewsPruneTest, UntrackedFilesByAge) {
  PruneFixture f;
  launcher::testing::LogCapture log;
  // With no references, an untracked file's own mtime decides: exactly 30 days old is kept, one
  // second older is deleted.
  const auto kept = f.image(digest_named('1'), prune_now - thirty_days);
  const auto old = f.image(digest_named('2'), prune_now - thirty_days - 1);
  // A future-dated file is kept and, as checked below, gains a reference stamped prune_now; names
  // holding ".tmp." are removed at any age.
  const auto future = f.image(digest_named('3'), prune_now + 100);
  const auto future_stage = f.image("x.tmp.1-2-3", prune_now + 100);
  const auto old_stage = f.image("y.tmp.1-2-3", prune_now - thirty_days - 1);
  std::filesystem::create_directory(f.images / "old-dir");
  f.set_mtime(f.images / "old-dir", 5);
  ImageRefState state;
  ASSERT_TRUE(f.store.prune_images("ostrel", state, prune_now));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(future));
  EXPECT_FALSE(std::filesystem::exists(future_stage));
  EXPECT_FALSE(std::filesystem::exists(old_stage));
  EXPECT_EQ(state.refs, (std::map<std::string, std::uint64_t>{{digest_named('3'), prune_now}}));
  const auto lines = log.lines();
  // Exactly one warning is expected, of the untracked kind.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("warning: [news] could not prune untracked cached news image path="));
}

TEST(NewsPruneTest, MissingImagesDirectoryStillPrunesTheMaps) {
  PruneFixture f;
  std::filesystem::remove(f.images);
  launcher::testing::LogCapture log;
  // The first map holds references and the second download records; 'b' has no reference, so its
  // record goes even though no file could be listed.
  ImageRefState state{{{digest_named('a'), prune_now}}, {{digest_named('b'), 1}}};
  ASSERT_TRUE(f.store.prune_images("ostrel", state, prune_now));
  EXPECT_TRUE(state.downloaded.empty());
  EXPECT_EQ(state.refs.size(), 1u);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_TRUE(
      log.lines().back().starts_with("warning: [news] could not inspect cached news images path="));
}

}  // namespace
}  // namespace launcher::news
