/*
 * Checks the build descriptor that is fixed at compile time, the texts of flavor errors, and the
 * test for whether a path is the default per-user data directory. The staff-flavor build flag
 * selects which descriptor test runs: a public build has fixed values, while a staff build has a
 * descriptor only when a catalog endpoint was supplied. The data-directory tests point
 * XDG_DATA_HOME into a temporary tree, so the default directory lies inside it and can be made
 * present or absent for each test.
 */
#include "build_info/descriptor.hpp"

#include <gtest/gtest.h>

#include "support/as_nobody.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"

namespace launcher::build_info {
namespace {

using testing::run_as_user;
using testing::ScopedEnv;
using testing::TempTree;

#if !LAUNCHER_FLAVOR_STAFF
TEST(BuildDescriptorTest, PublicBuildIsFixed) {
  auto descriptor = build_descriptor();
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->flavor, "public");
  EXPECT_EQ(descriptor->bundle_id, "com.ostrelgames.launcher");
  EXPECT_EQ(descriptor->data_dir_name, "ostrel-games-launcher");
  EXPECT_EQ(descriptor->document_flavor, "public");
  EXPECT_EQ(descriptor->store_dir_name, "ostrel-games-launcher");
  EXPECT_EQ(descriptor->catalog_url, "https://client.ostrelgames.com/live/catalog.json");
  EXPECT_EQ(descriptor->reserved, 0u);

  // The required catalog URL is the descriptor's own URL, served over https.
  auto url = require_build_catalog_url();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, descriptor->catalog_url);
  EXPECT_TRUE(url->starts_with("https://"));
  EXPECT_TRUE(url->ends_with("/live/catalog.json"));
}
#else
TEST(BuildDescriptorTest, StaffBuildNeedsItsEndpoint) {
  auto url = require_build_catalog_url();
  auto descriptor = build_descriptor();
  // Without a built-in endpoint both calls fail with the same error, so either outcome is accepted
  // as long as the two agree.
  if (url) {
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->flavor, "staff");
    EXPECT_EQ(descriptor->catalog_url, *url);
    EXPECT_FALSE(url->empty());
  } else {
    EXPECT_EQ(url.error().debug(), "StaffEndpointAbsent");
    ASSERT_FALSE(descriptor);
    EXPECT_EQ(descriptor.error().debug(), "StaffEndpointAbsent");
  }
}
#endif

TEST(FlavorErrorTest, MessagesDebugTextsAndConversion) {
  struct Case {
    FlavorError error;
    std::string message;
    std::string debug;
  };
  // In the debug text, found values are quoted with escapes. In the message they appear raw,
  // including quotes and newlines.
  const Case cases[] = {
      {FlavorError::unknown_flavor("nightly"),
       "unknown build flavor 'nightly': expected 'public' or 'staff'",
       R"(UnknownFlavor { found: "nightly" })"},
      {FlavorError::flavor_mismatch("public", "staff"),
       "document flavor 'staff' does not match this public build",
       R"(FlavorMismatch { expected: "public", found: "staff" })"},
      {FlavorError::flavor_mismatch("public", "say \"hi\"\n"),
       "document flavor 'say \"hi\"\n' does not match this public build",
       R"(FlavorMismatch { expected: "public", found: "say \"hi\"\n" })"},
      {FlavorError::staff_endpoint_absent(),
       "staff build has no catalog endpoint: rebuild with OSTREL_STAFF_CATALOG_URL in the "
       "protected operator environment",
       "StaffEndpointAbsent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Every flavor error converts to an invalid-argument core error for 'staff' that carries the
    // same message.
    const CoreError core = c.error.to_core_error();
    EXPECT_EQ(core, CoreError::invalid_argument("staff", c.message));
  }
  EXPECT_EQ(FlavorError::staff_endpoint_absent().to_core_error().message(),
            "invalid argument for 'staff': staff build has no catalog endpoint: rebuild with "
            "OSTREL_STAFF_CATALOG_URL in the protected operator environment");
}

// The fixture sets XDG_DATA_HOME to share inside a temporary tree, so default_dir is the
// launcher's data directory name under that share directory.
class DefaultDataDirTest : public ::testing::Test {
 protected:
  TempTree tree;
  ScopedEnv xdg{"XDG_DATA_HOME", (tree / "share").c_str()};
  std::string default_dir = (tree / "share/ostrel-games-launcher").string();
};

// With the default directory absent, paths are compared as text after trailing slashes, repeated
// slashes and '.' are dropped. '..', letter case and symlinks are not resolved.
TEST_F(DefaultDataDirTest, ComparesByTextWhileTheDefaultIsMissing) {
  tree.dir("share");
  tree.dir("elsewhere");
  tree.link("alias", "share/ostrel-games-launcher");
  const std::string base = tree.path().string();
  const std::pair<std::string, bool> cases[] = {
      {default_dir, true},
      {default_dir + "/", true},
      {base + "//share/./ostrel-games-launcher", true},
      {base + "/alias", false},  // the link's text differs and nothing can be resolved
      {base + "/share/../share/ostrel-games-launcher", false},
      {base + "/share/Ostrel-Games-Launcher", false},
      {base + "/elsewhere", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_default_data_dir(path), expected) << path;
}

// Once the directory exists, both sides are resolved, so a symlink or a '..' path to it matches,
// while a missing path does not.
TEST_F(DefaultDataDirTest, ComparesCanonicallyWhenBothExist) {
  tree.dir("share");
  tree.dir("share/ostrel-games-launcher");
  tree.dir("elsewhere");
  tree.link("alias", "share/ostrel-games-launcher");
  const std::string base = tree.path().string();
  const std::pair<std::string, bool> cases[] = {
      {default_dir, true},          {default_dir + "/", true},
      {base + "/alias", true},      {base + "/share/../share/ostrel-games-launcher", true},
      {base + "/elsewhere", false}, {base + "/missing", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_default_data_dir(path), expected) << path;
}

// Runs as a user id with no account entry and clears HOME and XDG_DATA_HOME, so no default
// directory can be derived. Each tried path, relative or absolute, must then be rejected.
TEST(DefaultDataDirNoHomeTest, FalseWithoutAPerUserDataDirectory) {
  // A user without an account entry and without $HOME or $XDG_DATA_HOME has no data directory.
  constexpr unsigned accountless = 54321;
  const std::string outcome = run_as_user(accountless, []() -> std::string {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    for (const char* path : {"ostrel-games-launcher", "/.local/share/ostrel-games-launcher",
                             "/ostrel-games-launcher"}) {
      if (is_default_data_dir(path)) return std::string("true for ") + path;
    }
    return {};
  });
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace launcher::build_info
