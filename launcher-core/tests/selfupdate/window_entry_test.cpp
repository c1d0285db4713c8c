/*
 * Tests whether a running launcher window hands over to the active generation.
 * selected_window_entry returns the active AppImage only when the pointer exists, the journal is
 * in a state that is not handing the root over, and the running executable is a different
 * installed launcher. is_installed_launcher checks distribution layouts, bootstrap roots,
 * generation directories, macOS bundle seeds and Linux seeds, refusing the last quietly when their
 * permissions disqualify them. adopt_carried_beta_access copies a beta-access marker found beside
 * the executable into a data root. The fixture builds one active generation named by the pointer
 * and a separate distribution with a generations directory.
 */
#include "selfupdate/window_entry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "selfupdate/beta_access.hpp"
#include "selfupdate/first_install_seed.hpp"
#include "selfupdate/generation_fixture.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/pointer.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;
using catalog::OsName;

// A data root whose pointer names an active generation under the install root, and a
// distribution directory elsewhere with a seed beside its executable.
class WindowEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name repeats the 64-character build identity that the pointer records for this
    // slot.
    active = tree / "data/installs/launcher-generations" / std::string(64, 'a');
    fs::create_directories(active);
    testing::write_bytes(active / "build-identity.json", "{}");
    testing::write_bytes(active / "ostrel-launcher.AppImage", "active build");
    ASSERT_TRUE(write_pointer_phases(
        layout(), GenerationSlot{active.string(), std::string(64, 'a')}, std::nullopt));
    // A generations directory holding a build-identity.json makes dist/ostrel-launcher count as
    // installed; "elsewhere" has nothing like it.
    fs::create_directories(tree / "dist/generations/b");
    testing::write_bytes(tree / "dist/ostrel-launcher", "dist build");
    testing::write_bytes(tree / "dist/generations/b/build-identity.json", "{}");
    testing::write_bytes(tree / "elsewhere", "stray build");
  }

  SelfUpdateLayout layout() const { return SelfUpdateLayout::of_data_root(tree / "data"); }

  testing::TempTree tree;
  fs::path active;
};

TEST_F(WindowEntryTest, HandsOverOnlyFromAnotherInstalledLauncher) {
  const fs::path entry = active / "ostrel-launcher.AppImage";
  EXPECT_EQ(selected_window_entry(layout(), OsName::linux, tree / "dist/ostrel-launcher"), entry);
  // The active entry itself never hands over to itself.
  EXPECT_EQ(selected_window_entry(layout(), OsName::linux, entry), std::nullopt);
  EXPECT_EQ(selected_window_entry(layout(), OsName::linux, tree / "elsewhere"), std::nullopt);
  // A hard link to the entry is refused even though its path lies in the distribution directory.
  ASSERT_EQ(::link(entry.c_str(), (tree / "dist/hard").c_str()), 0);
  EXPECT_EQ(selected_window_entry(layout(), OsName::linux, tree / "dist/hard"), std::nullopt);
  // Any other file inside the active generation is refused too.
  testing::write_bytes(active / "tool", "inside");
  EXPECT_EQ(selected_window_entry(layout(), OsName::linux, active / "tool"), std::nullopt);
  // Without a pointer file there is no active entry to select.
  fs::remove(tree / "data" / pointer_file_name);
  EXPECT_EQ(selected_window_entry(layout(), OsName::linux, tree / "dist/ostrel-launcher"),
            std::nullopt);
}

TEST_F(WindowEntryTest, NoHandOverWhileTheRootIsBeingHandedToTheActiveGeneration) {
  struct Case {
    std::string state;
    bool bound;  // the child's pid, identity and nonce are still recorded
    bool selected;
  };
  // Among bound states only "probing" allows a hand-over. "activation_complete" allows one only
  // once the binding is cleared, and an unknown state refuses.
  const Case cases[] = {
      {"idle", false, true},
      {"staged", false, true},
      {"probing", true, true},
      {"handoff_pending", true, false},
      {"stabilizing", true, false},
      {"activation_complete", true, false},
      {"activation_complete", false, true},
      {"rollback_pending", true, false},
      {"rolled_back", false, true},
      {"unheard_of", false, false},
  };
  const fs::path entry = active / "ostrel-launcher.AppImage";
  const fs::path journal_path = tree / "data" / journal_file_name;
  for (const auto& c : cases) {
    SelfUpdateJournal journal;
    journal.state = c.state;
    if (c.bound) {
      journal.child_pid = 4242;
      journal.child_process_identity = ChildProcessIdentity{1, "boot"};
      journal.nonce = std::string(64, 'f');
    }
    // The journal is written as its exact codec text so the check after each case can prove the
    // window left the bytes untouched.
    const std::string text = codec::to_text(journal);
    testing::write_bytes(journal_path, text);
    EXPECT_EQ(selected_window_entry(layout(), OsName::linux, tree / "dist/ostrel-launcher"),
              c.selected ? std::optional(entry) : std::nullopt)
        << c.state << (c.bound ? " bound" : "");
    EXPECT_EQ(testing::read_bytes(journal_path), text) << "a window never rewrites the journal";
  }
  // An unparseable journal refuses the hand-over, is left byte for byte as it was, and is not
  // renamed aside with a ".corrupt" suffix.
  testing::write_bytes(journal_path, "{not a journal");
  EXPECT_EQ(selected_window_entry(layout(), OsName::linux, tree / "dist/ostrel-launcher"),
            std::nullopt);
  EXPECT_EQ(testing::read_bytes(journal_path), "{not a journal");
  for (const auto& file : fs::directory_iterator(tree / "data")) {
    EXPECT_EQ(file.path().filename().string().find(".corrupt"), std::string::npos)
        << "the next owner preserves a corrupt journal, not a window";
  }
}

TEST_F(WindowEntryTest, InstalledLauncherRules) {
  tree.dir("bootstrap-root");
  tree.dir("bootstrap-root/bootstrap");
  tree.dir("bootstrap-root/generations");
  tree.dir("bootstrap-root/generations/x");
  tree.file("bootstrap-root/generations/x/build-identity.json", "{}");
  tree.dir("gens");
  tree.dir("gens/generations");
  tree.dir("gens/generations/y");
  tree.file("gens/generations/y/build-identity.json", "{}");
  tree.dir("gens/generations/z");
  // The install root is canonical, and the active entry is compared in canonical form too.
  const fs::path install_root = fs::canonical(tree / "data/installs");
  // bootstrap-root/bootstrap/launcher counts because its root holds generations/x with an
  // identity. y counts as a generation with an identity file, z lacks that file, and a relative
  // bare name never counts.
  const std::pair<fs::path, bool> cases[] = {
      {fs::canonical(active) / "ostrel-launcher.AppImage", true},
      {tree / "dist/ostrel-launcher", true},
      {tree / "bootstrap-root/bootstrap/launcher", true},
      {tree / "gens/generations/y/launcher", true},
      {tree / "gens/generations/z/launcher", false},
      {tree / "elsewhere", false},
      {"launcher", false},
  };
  for (const auto& [candidate, installed] : cases) {
    EXPECT_EQ(is_installed_launcher(install_root, candidate), installed) << candidate;
  }
}

TEST(InstalledLauncherSeedTest, AMacosBundleSeedCountsForEitherProcessor) {
  const std::string manifest = "initial-generation.manifest.json";
  const std::string sidecar = "initial-generation.manifest.json.sig";
  // A manifest, its .sig sidecar and an archive with no suffix, an aarch64 suffix or an x86_64
  // suffix all qualify. A missing sidecar or a missing archive does not.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{manifest, sidecar, "initial-generation.app.tar.gz"}, true},
      {{manifest, sidecar, "initial-generation-aarch64.app.tar.gz"}, true},
      {{manifest, sidecar, "initial-generation-x86_64.app.tar.gz"}, true},
      {{manifest, "initial-generation-aarch64.app.tar.gz"}, false},
      {{manifest, sidecar}, false},
  };
  for (const auto& [files, installed] : cases) {
    testing::TempTree tree;
    const fs::path resources = tree / "Ostrel.app/Contents/Resources";
    fs::create_directories(resources);
    fs::create_directories(tree / "Ostrel.app/Contents/MacOS");
    for (const auto& name : files) testing::write_bytes(resources / name, name);
    const fs::path exe = tree / "Ostrel.app/Contents/MacOS/ostrel-launcher";
    testing::write_bytes(exe, "mac build");
    // The data root's installs directory need not exist for this check.
    EXPECT_EQ(is_installed_launcher(tree / "data/installs", exe), installed) << files.back();
  }
}

// The window asks every pass whether it may leave its executable; a seed it may not run is no
// news on each of them. Seeding itself still says why it passed the seed over.
TEST(InstalledLauncherSeedTest, ARefusedLinuxSeedIsPassedOverWithoutAWord) {
  testing::TempTree tree;
  const fs::path exe = tree / "dist/ostrel-launcher";
  const fs::path seed = tree / "dist/generation";
  testing::write_linux_generation(seed, {{"ostrel-launcher.AppImage", "#!gen"}});
  testing::write_bytes(exe, "dist build");
  EXPECT_TRUE(is_installed_launcher(tree / "data/installs", exe));
  // Making the seed writable by others is enough for it to be refused.
  fs::permissions(seed, fs::perms::all);  // writable by others: refused

  // While being asked whether it is installed, the refused seed is simply not counted and nothing
  // is logged.
  testing::LogCapture quiet;
  EXPECT_FALSE(is_installed_launcher(tree / "data/installs", exe));
  EXPECT_TRUE(quiet.lines().empty()) << quiet.lines().front();

  // Looking up the seed directly logs exactly one warning that names the seed path and the reason.
  testing::LogCapture seeding;
  EXPECT_EQ(locate_linux_seed(exe), std::nullopt);
  ASSERT_EQ(seeding.lines().size(), 1u);
  EXPECT_EQ(seeding.lines().front(), "warning: first-install seed at " + seed.string() +
                                         " ignored: " + seed.string() + " is writable by others");
}

TEST(BetaAccessTest, CarriedMarkerCandidates) {
  struct Case {
    std::string marker;  // relative to the tree; empty for none
    std::string executable;
    bool adopted;
  };
  // The marker may sit beside the executable, one level up from a "generation" directory, or in a
  // bundle's Resources beside MacOS. Any other subdirectory, such as "sub", does not count.
  const Case cases[] = {
      {"dist/beta-access", "dist/ostrel-launcher", true},
      {"dist/beta-access", "dist/generation/ostrel-launcher", true},
      {"B.app/Contents/Resources/beta-access", "B.app/Contents/MacOS/ostrel-launcher", true},
      {"", "dist/ostrel-launcher", false},
      {"dist/beta-access", "dist/sub/ostrel-launcher", false},
  };
  for (const auto& c : cases) {
    testing::TempTree tree;
    if (!c.marker.empty()) {
      fs::create_directories((tree / c.marker).parent_path());
      testing::write_bytes(tree / c.marker, "");
    }
    // The data root does not exist yet, so adoption must create it.
    const fs::path data = tree / "new/data";
    auto adopted = adopt_carried_beta_access(data, tree / c.executable);
    ASSERT_TRUE(adopted) << adopted.error().message();
    EXPECT_EQ(*adopted, c.adopted) << c.executable;
    EXPECT_EQ(fs::is_regular_file(data / "beta-access"), c.adopted);
    if (c.adopted) {
      // A newly created data root gets owner-only permissions. A second adoption finds the marker
      // already there and reports false.
      EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
      auto again = adopt_carried_beta_access(data, tree / c.executable);
      ASSERT_TRUE(again);
      EXPECT_FALSE(*again);
    }
  }
}

TEST(BetaAccessTest, AnExistingDataRootKeepsItsMode) {
  testing::TempTree tree;
  tree.dir("dist");
  tree.file("dist/beta-access");
  tree.dir("shared");
  // A data root that already exists keeps its 0755-style mode while the marker is added.
  fs::permissions(tree / "shared", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  const auto before = fs::status(tree / "shared").permissions();
  auto adopted = adopt_carried_beta_access(tree / "shared", tree / "dist/ostrel-launcher");
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_TRUE(*adopted);
  EXPECT_EQ(fs::status(tree / "shared").permissions(), before);
  EXPECT_TRUE(fs::is_regular_file(tree / "shared/beta-access"));
}

TEST(BetaAccessTest, ADirectoryIsNoMarker) {
  testing::TempTree tree;
  tree.dir("dist");
  // A directory named beta-access is not a marker. When nothing is adopted, the data root is not
  // created either.
  tree.dir("dist/beta-access");
  auto adopted = adopt_carried_beta_access(tree / "data", tree / "dist/ostrel-launcher");
  ASSERT_TRUE(adopted);
  EXPECT_FALSE(*adopted);
  EXPECT_FALSE(fs::exists(tree / "data"));
}

}  // namespace
}  // namespace launcher::selfupdate
