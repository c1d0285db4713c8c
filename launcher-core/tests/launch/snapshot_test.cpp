// Launch snapshots on real files: what a sealed snapshot holds, and that no failed build leaves
// one behind.
#include "launch/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crypto/sha256.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_tree.hpp"

namespace launcher::launch {
namespace {

namespace fs = std::filesystem;
using launcher::testing::TempTree;

constexpr std::string_view snap_instance = "inst-1";
constexpr std::string_view snap_op = "op-snap";

// Uses lstat, so a symlink in the snapshot is judged by its own mode rather than its target's; the
// 07777 mask keeps only the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A generation (a JAR and an executable script) and a runtime ("bin/java", "lib/x.so") on disk,
// with a bundle listing both.
class LaunchSnapshotTest : public ::testing::Test {
 protected:
  // The bundle's hashes and sizes come from the same bytes written to disk, so a fresh build
  // verifies. rt/bin/java gets its execute bits separately because add_runtime_file never sets
  // them.
  void SetUp() override {
    tree_.dir("data");
    for (const char* dir : {"gen", "gen/bin", "rt", "rt/bin", "rt/lib"}) tree_.dir(dir);
    add_artifact("client.jar", "jar bytes", false);
    add_artifact("bin/run.sh", "#!/bin/sh\n", true);
    add_runtime_file("bin/java", "java bytes");
    add_runtime_file("lib/x.so", "library");
    ::chmod((tree_ / "rt/bin/java").c_str(), 0755);
  }

  void add_artifact(const std::string& name, const std::string& bytes, bool executable) {
    tree_.file("gen/" + name, bytes);
    if (executable) ::chmod((tree_ / ("gen/" + name)).c_str(), 0755);
    bundle_.artifacts.push_back(
        ArtifactEntry{name, "u", crypto::sha256_hex(bytes), bytes.size(), executable});
  }

  void add_runtime_file(const std::string& name, const std::string& bytes) {
    tree_.file("rt/" + name, bytes);
    bundle_.runtime.files.push_back(
        catalog::RuntimeFile{name, crypto::sha256_hex(bytes), bytes.size()});
  }

  // The java path is passed twice: once as the runtime binary, whose location must lie under a
  // runtime entry's bin dir, and once as the file whose bytes are checked against the inventory.
  // The tests below vary the two separately.
  std::expected<LaunchSnapshot, CoreError> build(bool system_java = false) const {
    const fs::path java = tree_ / "rt/bin/java";
    return build_snapshot(data(), bundle_, tree_ / "gen", java, system_java, java, snap_instance,
                          snap_op);
  }

  fs::path data() const { return tree_ / "data"; }
  fs::path root() const { return snapshot_dir(data(), snap_instance); }

  TempTree tree_;
  VerifiedLaunchBundle bundle_;
};

TEST_F(LaunchSnapshotTest, ASealedSnapshotHoldsVerifiedCopiesWithNoWriteBit) {
  auto snapshot = build();
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->gen_dir, root() / "gen");
  EXPECT_EQ(snapshot->java, root() / "rt/bin/java");
  EXPECT_EQ(testing::read_bytes(root() / "gen/client.jar"), "jar bytes");
  EXPECT_EQ(testing::read_bytes(root() / "rt/lib/x.so"), "library");
  // Every copied entry, file or directory, must lack all three write bits; the root is checked
  // after the loop because the iterator does not yield it.
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    EXPECT_EQ(mode_of(entry.path()) & 0222, 0) << entry.path();
  }
  EXPECT_EQ(mode_of(root()) & 0222, 0);
  // Execute bits follow the source: the script and java keep theirs, and the jar and library never
  // gain any.
  EXPECT_NE(mode_of(root() / "gen/bin/run.sh") & 0111, 0);
  EXPECT_NE(mode_of(root() / "rt/bin/java") & 0111, 0);
  EXPECT_EQ(mode_of(root() / "gen/client.jar") & 0111, 0);
  EXPECT_EQ(mode_of(root() / "rt/lib/x.so") & 0111, 0);

  remove_snapshot(data(), snap_instance);
  EXPECT_FALSE(fs::exists(root()));
  remove_snapshot(data(), snap_instance);  // nothing left: nothing happens
}

TEST_F(LaunchSnapshotTest, ASourceChangedAfterTheCheckFailsTheCopyAndRemovesTheSnapshot) {
  // The rename swaps in new content after the bundle recorded the hash of "jar bytes", so the
  // copy's check sees size 10 instead of 9 and the half-built snapshot is removed.
  tree_.file("gen/client.jar.new", "jar bytez!");
  fs::rename(tree_ / "gen/client.jar.new", tree_ / "gen/client.jar");
  auto failed = build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            CoreError::verification_mismatch(std::string(snap_op), "client.jar",
                                             "size=9/sha256=" + crypto::sha256_hex("jar bytes"),
                                             "size=10/sha256=" + crypto::sha256_hex("jar bytez!")));
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(LaunchSnapshotTest, TheRuntimeMustBeBoundThroughItsBinJava) {
  const fs::path java = tree_ / "rt/lib/x.so";
  // rt/lib/x.so is in the inventory but not under a bin dir, so the build is refused and no
  // snapshot directory is left.
  auto misplaced =
      build_snapshot(data(), bundle_, tree_ / "gen", java, false, java, snap_instance, snap_op);
  EXPECT_EQ(misplaced.error(), CoreError::io("runtime java is not under a runtime entry bin dir"));
  EXPECT_FALSE(fs::exists(root()));

  // The pinned bytes are what must match the inventory, whatever the runtime tree holds.
  tree_.file("swapped-java", "evil bytes");
  auto swapped = build_snapshot(data(), bundle_, tree_ / "gen", tree_ / "rt/bin/java", false,
                                tree_ / "swapped-java", snap_instance, snap_op);
  ASSERT_FALSE(swapped);
  // Field 1 names the artifact with a "runtime:" prefix, and field 3 holds the found size and
  // hash, which here are those of the swapped file rather than rt/bin/java.
  EXPECT_EQ(swapped.error().fields()[1], "runtime:bin/java");
  EXPECT_EQ(swapped.error().fields()[3], "size=10/sha256=" + crypto::sha256_hex("evil bytes"));
  EXPECT_FALSE(fs::exists(root()));

  // bin/java was the first runtime file added in SetUp, so erasing the first entry leaves only
  // lib/x.so.
  bundle_.runtime.files.erase(bundle_.runtime.files.begin());
  EXPECT_EQ(
      build().error(),
      CoreError::io("runtime inventory names no 'bin/java'; cannot bind the executed binary"));
}

TEST_F(LaunchSnapshotTest, TheSystemJavaIsUsedInPlaceWithoutARuntimeCopy) {
  auto snapshot = build(true);
  ASSERT_TRUE(snapshot);
  // With system java the returned java is the given path itself, not a path under the snapshot
  // root.
  EXPECT_EQ(snapshot->java, tree_ / "rt/bin/java");
  EXPECT_FALSE(fs::exists(root() / "rt"));
  remove_snapshot(data(), snap_instance);

  bundle_.artifacts.clear();
  auto empty = build(true);
  ASSERT_FALSE(empty);
  // Only the prefix is checked; the text after it is not pinned here.
  EXPECT_TRUE(empty.error().message().starts_with("io error: snapshot chmod failed: "));
}

}  // namespace
}  // namespace launcher::launch
