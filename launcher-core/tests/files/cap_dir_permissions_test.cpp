// The held-directory layer under the system's permission checks, as an unprivileged user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "files/cap_dir.hpp"
#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "support/as_nobody.hpp"
#include "support/temp_tree.hpp"

namespace launcher::files {
namespace {

using testing::run_as_nobody;
using testing::TempTree;

// Reduces any IoResult to an optional error, so operations with different result types fit the one
// std::function signature in the case table.
template <class T>
std::optional<IoError> failure_of(const IoResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(CapDirPermissionsTest, SystemRefusalsPassThroughAsPermissionDenied) {
  TempTree tree;
  tree.dir("held");
  tree.dir("held/locked");  // root's, 0700: nobody may not enter or list it
  tree.dir("held/locked/inner");
  tree.file("held/secret", "root only");  // 0600
  tree.dir("held/readonly");              // 0555: nobody may not create or remove in it
  tree.file("held/readonly/f", "stays");
  tree.dir("held/readonly/sub");
  // The modes are set after creation: the tree root stays enterable by nobody and "held" is
  // writable by all, so each refusal below comes from the mode of the subdirectory or file the
  // case targets.
  std::filesystem::permissions(tree.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(tree / "held", std::filesystem::perms(0777));
  std::filesystem::permissions(tree / "held/locked", std::filesystem::perms(0700));
  std::filesystem::permissions(tree / "held/secret", std::filesystem::perms(0600));
  std::filesystem::permissions(tree / "held/readonly", std::filesystem::perms(0555));
  // The handle is taken here, before any case drops privileges, so each case starts from a handle
  // opened as the test's own user.
  auto held = walk_path(tree / "held", false);
  ASSERT_TRUE(held);
  const CapDir& dir = *held;

  struct Case {
    std::string_view what;
    std::function<std::optional<IoError>()> op;
  };
  const Case cases[] = {
      {"walk_path into locked",
       [&] { return failure_of(walk_path(tree / "held/locked/inner", false)); }},
      {"open_subdir_access locked", [&] { return failure_of(open_subdir_access(dir, "locked")); }},
      {"parent_handle through locked",
       [&] { return failure_of(parent_handle(dir, "locked/inner/x")); }},
      {"open_checked secret", [&] { return failure_of(open_checked(dir, "secret", false)); }},
      {"open_checked secret for writing",
       [&] { return failure_of(open_checked(dir, "secret", true)); }},
      {"create_new_file in readonly",
       [&] { return failure_of(create_new_file(dir, "readonly/new")); }},
      {"create_new_file below readonly",
       [&] { return failure_of(create_new_file(dir, "readonly/d/new")); }},
      {"remove_file in readonly", [&] { return failure_of(remove_file(dir, "readonly/f")); }},
      {"entry_kind in locked", [&] { return failure_of(entry_kind(dir, "locked/inner")); }},
      {"mkdir_all_durable in readonly",
       [&] { return failure_of(mkdir_all_durable(dir, "readonly/a/b")); }},
      {"open_or_mkdir_subdir in locked",
       [&] { return failure_of(open_or_mkdir_subdir(dir, "locked/x")); }},
      {"remove_child in readonly",
       [&] {
         // "readonly" is 0555, so nobody can open it; the failure must then come from remove_child
         // itself.
         auto sub = open_child_dir(dir, "readonly");
         if (!sub) return failure_of(sub);
         return failure_of(remove_child(*sub, "sub"));
       }},
      {"remove_dir_all in locked", [&] { return failure_of(remove_dir_all(dir, "locked/inner")); }},
      {"create_dir_all_durable in readonly",
       [&] { return failure_of(create_dir_all_durable(tree / "held/readonly/new")); }},
  };
  // An empty outcome means the operation failed with PermissionDenied and the system's own text;
  // anything else describes how it deviated.
  for (const auto& c : cases) {
    const std::string outcome = run_as_nobody([&]() -> std::string {
      const auto failure = c.op();
      if (!failure) return "succeeded";
      if (failure->kind() != IoErrorKind::PermissionDenied) return "failed with " + failure->text();
      if (failure->text() != "Permission denied (os error 13)") return "text " + failure->text();
      return {};
    });
    EXPECT_EQ(outcome, "") << c.what;
  }
  // The runs as nobody removed and created nothing.
  EXPECT_TRUE(tree.exists("held/readonly/f"));
  EXPECT_TRUE(tree.exists("held/readonly/sub"));
  EXPECT_TRUE(tree.exists("held/locked/inner"));
  EXPECT_FALSE(tree.exists("held/readonly/new"));
}

}  // namespace
}  // namespace launcher::files
