#include "selfupdate/first_install_seed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "owner/lock.hpp"
#include "selfupdate/first_start_services.hpp"
#include "selfupdate/generation_fixture.hpp"
#include "selfupdate/pointer.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;
using catalog::ArchName;
using catalog::OsName;
using testing::TempTree;
using testing::write_linux_generation;

// dist/ostrel-launcher beside dist/generation (and, for some cases, a "generation" one level up).
struct SeedLayout {
  TempTree tree;
  fs::path exe = tree / "top/dist/ostrel-launcher";
  SeedLayout() {
    fs::create_directories(exe.parent_path());
    testing::write_bytes(exe, "exe");
  }
  std::string seed(std::string_view rel) const {
    return write_linux_generation(tree / rel,
                                  {{"ostrel-launcher.AppImage", "#!gen"}, {"lib/x", "1"}});
  }
};

TEST(LinuxSeedTest, LocatesTheParentsCandidateFirstAndSkipsUnfitOnes) {
  SeedLayout s;
  EXPECT_EQ(locate_linux_seed(s.exe), std::nullopt);
  s.seed("top/dist/generation");
  EXPECT_EQ(locate_linux_seed(s.exe), s.tree / "top/dist/generation");
  s.seed("top/generation");
  EXPECT_EQ(locate_linux_seed(s.exe), s.tree / "top/generation");
  testing::write_bytes(s.tree / "top/generation/second.AppImage", "2");
  EXPECT_EQ(locate_linux_seed(s.exe), s.tree / "top/dist/generation") << "two AppImages";
  // An executable inside a candidate never seeds from it.
  EXPECT_EQ(locate_linux_seed(s.tree / "top/dist/generation/ostrel-launcher.AppImage"),
            std::nullopt);
}

TEST(LinuxSeedTest, ASeedOthersCouldHavePlantedIsNoSeed) {
  const std::pair<std::function<void(const fs::path&)>, std::string> cases[] = {
      {[](const fs::path& g) { ::chmod(g.c_str(), 0777); }, "is writable by others"},
      {[](const fs::path& g) { ::chmod((g / "build-identity.json").c_str(), 0646); },
       "is writable by others"},
      {[](const fs::path& g) { ::chown((g / "ostrel-launcher.AppImage").c_str(), 65534, 65534); },
       "belongs to another user"},
      {[](const fs::path& g) {
         ::chown(g.c_str(), ::geteuid(), ::getgid() + 1);
         ::chmod(g.c_str(), 0775);
       },
       "is writable by another group"},
      {[](const fs::path& g) {
         fs::rename(g / "build-identity.json", g / "receipt");
         fs::create_symlink("receipt", g / "build-identity.json");
       },
       "is a link"},
  };
  for (const auto& [spoil, why] : cases) {
    SeedLayout s;
    s.seed("top/dist/generation");
    const fs::path g = s.tree / "top/dist/generation";
    spoil(g);
    auto refusal = linux_seed_refusal(g, g / "ostrel-launcher.AppImage");
    ASSERT_TRUE(refusal.has_value()) << why;
    EXPECT_TRUE(refusal->ends_with(why)) << *refusal;
    EXPECT_EQ(locate_linux_seed(s.exe), std::nullopt) << why;
  }
  SeedLayout fine;
  fine.seed("top/dist/generation");
  const fs::path g = fine.tree / "top/dist/generation";
  ::chmod(g.c_str(), 0775);  // group-writable by the process's own group
  EXPECT_EQ(linux_seed_refusal(g, g / "ostrel-launcher.AppImage"), std::nullopt);
}

TEST(LinuxSeedTest, SeedingVerifiesInPlaceWritesThePointerOnceAndNeverAgain) {
  SeedLayout s;
  const std::string identity = s.seed("top/dist/generation");
  const fs::path g = s.tree / "top/dist/generation";
  const auto layout = SelfUpdateLayout::of_data_root(s.tree / "data");

  auto seeded = seed_first_install(layout, OsName::linux, std::nullopt, s.exe);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().message();
  ASSERT_TRUE(seeded->has_value());
  EXPECT_EQ(**seeded, (SeededGeneration{identity, "0.1.28", g}));
  const GenerationSlot slot{g.string(), identity};
  EXPECT_EQ(**read_pointer(layout), (GenerationPointer{1, slot, slot}));

  // With a pointer, a broken seed is not even looked at.
  testing::write_bytes(g / "lib/x", "tampered");
  EXPECT_EQ(seed_first_install(layout, OsName::linux, ArchName::x86_64, s.exe), std::nullopt);

  // A seed whose files changed after packaging is refused on a fresh root, nothing written.
  const auto fresh = SelfUpdateLayout::of_data_root(s.tree / "fresh");
  auto refused = seed_first_install(fresh, OsName::linux, ArchName::x86_64, s.exe);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().field("artifact"), "generation receipt build identity");
  EXPECT_FALSE(fs::exists(fresh.data_root / "current-generation.json"));

  EXPECT_EQ(
      install_linux_seed(fresh, g, OsName::macos, ArchName::x86_64).error(),
      CoreError::invalid_argument("apply_self_update", "Linux seed install runs on Linux only"));
}

TEST(WindowsSeedTest, OneDirectoryNamedByItsIdentity) {
  TempTree tree;
  const fs::path exe = tree / "app/ostrel-launcher.exe";
  fs::create_directories(exe.parent_path());
  testing::write_bytes(exe, "exe");
  fs::create_directories(tree / "app/generations");
  const fs::path staging = tree / "app/generations/pending";
  const std::string identity = write_linux_generation(staging, {{"ostrel-launcher.exe", "win"}});
  testing::write_bytes(
      staging / "build-identity.json",
      testing::read_bytes(staging / "build-identity.json")
          .replace(testing::read_bytes(staging / "build-identity.json").find("\"linux\""), 7,
                   "\"windows\""));
  testing::write_bytes(tree / "app/generations/readme.txt", "plain files are ignored");
  ASSERT_EQ(locate_windows_seed(exe), staging);
  EXPECT_EQ(verify_windows_seed(staging, OsName::windows, ArchName::x86_64).error(),
            CoreError::verification_mismatch("self-update", staging.string(),
                                             "generation directory named for its build identity",
                                             "another name"));
  const fs::path named = tree / "app/generations" / identity;
  fs::rename(staging, named);
  const auto layout = SelfUpdateLayout::of_data_root(tree / "data");
  auto seeded = seed_first_install(layout, OsName::windows, ArchName::x86_64, exe);
  ASSERT_TRUE(seeded && *seeded) << (seeded ? "none" : seeded.error().message());
  EXPECT_EQ((*seeded)->generation_dir, named);

  fs::create_directories(tree / "app/generations/another");
  EXPECT_EQ(locate_windows_seed(exe), std::nullopt) << "two directories";
}

TEST(MountRelativePathTest, OnlyBelowAnAppImageMount) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/tmp/.mount_ab12/usr/bin/app", "usr/bin/app"},
      {"/tmp/.mount_/app", "app"},
      {"/tmp/.mount_ab12", std::nullopt},
      {"/var/tmp/.mount_x/app", std::nullopt},
      {"/tmp/.mountx/app", std::nullopt},
      {"tmp/.mount_x/app", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(mount_relative_path(path), expected) << path;
}

TEST(StartupRecoveryTest, WithoutAJournalTheActiveGenerationIsVerified) {
  TempTree tree;
  const auto layout = SelfUpdateLayout::of_data_root(tree / "data");
  fs::create_directories(layout.data_root);
  auto held = owner::OwnerLock::acquire_once(layout.data_root);
  ASSERT_TRUE(held);
  auto services = first_start_services();
  EXPECT_EQ(services->recover(layout, *held, {}).error(),
            CoreError::invalid_argument("apply_self_update",
                                        "no installed generation pointer; installer repair is "
                                        "required"));
  const fs::path g = tree / "gen";
  const std::string identity =
      write_linux_generation(g, {{"ostrel-launcher.AppImage", "e"}}, "0.1.29");
  ASSERT_TRUE(write_pointer_phases(layout, {g.string(), identity}, std::nullopt));
  auto selected = services->recover(layout, *held, {});
  ASSERT_TRUE(selected) << selected.error().message();
  EXPECT_EQ(selected->kind, RecoveryOutcome::Kind::active_selected);
  EXPECT_EQ(selected->text, "0.1.29");
  EXPECT_EQ(services->generation_entry_point(g), g / "ostrel-launcher.AppImage");
  EXPECT_TRUE(services->validate_installed_generation(g.string()));

  testing::write_bytes(g / "ostrel-launcher.AppImage", "changed");
  EXPECT_EQ(services->recover(layout, *held, {}).error(),
            CoreError::invalid_argument("apply_self_update",
                                        "active generation fails verification; installer repair "
                                        "is required"));
  // A journal that does not read, without recovery metadata: nothing verified to go back to.
  testing::write_bytes(layout.data_root / "self-update-journal.json", "{}");
  auto corrupt = services->recover(layout, *held, {});
  ASSERT_TRUE(corrupt) << corrupt.error().message();
  EXPECT_EQ(*corrupt, (RecoveryOutcome{RecoveryOutcome::Kind::repair_required, 0,
                                       "self-update journal is corrupt and no usable recovery "
                                       "metadata exists; installer repair is required"}));
}

}  // namespace
}  // namespace launcher::selfupdate
