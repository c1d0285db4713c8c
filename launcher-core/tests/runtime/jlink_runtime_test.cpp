/*
 * Runs the real pipeline on a jlink-built runtime fixture: extract, strip the top directory, build
 * the inventory and compare it with the fixture's file list, then run the lifted bin/java through
 * real_java_smoke and check the banner's version and its feature number 17.
 */
#include "support/jlink_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "runtime/extract.hpp"
#include "runtime/inventory.hpp"
#include "runtime/java_banner.hpp"
#include "runtime/version_run.hpp"
#include "support/held_dir.hpp"
#include "support/temp_tree.hpp"

namespace launcher::runtime {
namespace {

TEST(JlinkRuntimeTest, ARealRuntimeUnpacksToItsInventoryAndPassesTheSmokeTest) {
  const auto& fixture = testing::jlink_runtime();
  testing::TempTree work;
  std::filesystem::copy_file(fixture.tar_gz, work / "archive.bin");
  auto dir = testing::hold(work.path());
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(extract_archive(dir, "op", cancel, {}));
  ASSERT_TRUE(strip_single_top_dir(dir));
  auto inventory = build_inventory(dir, "op");
  ASSERT_TRUE(inventory) << inventory.error().debug();
  EXPECT_EQ(*inventory, fixture.files);

  // The path has no top directory because the strip above lifted it.
  auto banner = real_java_smoke(work / "bin/java");
  ASSERT_TRUE(banner) << banner.error().debug();
  auto version = parse_java_banner_version(*banner);
  ASSERT_TRUE(version);
  EXPECT_TRUE(runtime_versions_equal(*version, fixture.version)) << *banner;
  EXPECT_EQ(parse_java_banner(*banner), 17u);
}

}  // namespace
}  // namespace launcher::runtime
