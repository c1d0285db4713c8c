#include "migration/source_cap.hpp"

#include <gtest/gtest.h>

#include "support/temp_tree.hpp"

namespace launcher::migration {
namespace {

using testing::TempTree;

std::string open_failure(const std::filesystem::path& path) {
  auto cap = SourceCap::open(path, std::make_shared<SourceReadAudit>());
  EXPECT_FALSE(cap);
  if (cap) return {};
  EXPECT_EQ(cap.error().kind(), CoreError::Kind::Io);
  return cap.error().fields()[0];
}

TEST(MigrationSourceCapTest, TheRootItselfMayNotBeALink) {
  TempTree tree;
  tree.dir("real");
  tree.dir("real/src");
  tree.link("up", "real");
  tree.link("alias", "real/src");
  EXPECT_EQ(open_failure("/"), "migration source root has no final component: /");
  EXPECT_EQ(open_failure(tree / "real/.."),
            "migration source root has no final component: " + (tree / "real/..").string());
  EXPECT_TRUE(open_failure("").starts_with("migration source root unopenable (): "));
  EXPECT_TRUE(open_failure(tree / "alias")
                  .starts_with("refusing linked or unopenable migration source root at " +
                               (tree / "alias").string() + ": "));
  EXPECT_TRUE(open_failure(tree / "real/absent")
                  .starts_with("refusing linked or unopenable migration source root at "));
  EXPECT_TRUE(open_failure(tree / "absent/src").starts_with("migration source root unopenable ("));

  // A link above the root is resolved once, into the label.
  auto through = SourceCap::open(tree / "up/src", nullptr);
  ASSERT_TRUE(through) << through.error().message();
  const auto canonical = std::filesystem::canonical(tree / "real");
  EXPECT_EQ((*through)->label(), (canonical / "src").string());
}

TEST(MigrationSourceCapTest, ReadsAreConfinedAndAudited) {
  TempTree tree;
  tree.dir("src");
  tree.dir("src/repository2");
  tree.file("src/repository2/a.jar", "abcdef");
  tree.hardlink("src/repository2/b.jar", "src/repository2/a.jar");
  tree.dir("elsewhere");
  tree.file("elsewhere/c.jar", "c");
  tree.link("src/through", "../elsewhere");
  const auto audit = std::make_shared<SourceReadAudit>();
  auto cap = SourceCap::open(tree / "src", audit);
  ASSERT_TRUE(cap);
  const auto& source = **cap;
  EXPECT_FALSE(source.read_rel("repository2/a.jar", SourceReadKind::BlobRead));  // two links now
  EXPECT_FALSE(source.read_rel("through/c.jar", SourceReadKind::BlobRead));
  EXPECT_FALSE(source.read_rel("../elsewhere/c.jar", SourceReadKind::BlobRead));
  EXPECT_TRUE(audit->reads().empty());
  std::filesystem::remove(tree / "src/repository2/b.jar");
  EXPECT_EQ(source.read_rel("repository2/a.jar", SourceReadKind::BlobRead), "abcdef");
  EXPECT_EQ(source.read_rel("repository2/a.jar", SourceReadKind::SettingsRead, 4), "abcd");
  const auto canonical = std::filesystem::canonical(tree / "src");
  EXPECT_EQ(audit->reads(),
            (std::vector<SourceRead>{
                {(canonical / "repository2/a.jar").string(), SourceReadKind::BlobRead},
                {(canonical / "repository2/a.jar").string(), SourceReadKind::SettingsRead}}));
}

TEST(MigrationSourceCapTest, RevalidationNoticesARebindButReadsStayWithTheHeldRoot) {
  TempTree tree;
  tree.dir("src");
  tree.file("src/kept", "held");
  auto cap = SourceCap::open(tree / "src", nullptr);
  ASSERT_TRUE(cap);
  EXPECT_TRUE((*cap)->revalidate());
  std::filesystem::rename(tree / "src", tree / "moved");
  tree.dir("src");
  auto rebound = (*cap)->revalidate();
  ASSERT_FALSE(rebound);
  EXPECT_EQ(rebound.error().kind(), CoreError::Kind::Conflict);
  EXPECT_TRUE(rebound.error().field("message").starts_with(
      "migration source root changed under the run (rebind refused): "));
  EXPECT_EQ((*cap)->read_rel("kept", SourceReadKind::BlobRead), "held");
}

}  // namespace
}  // namespace launcher::migration
