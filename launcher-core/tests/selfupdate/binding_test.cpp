/*
 * Tests how an upgrade child finds and checks the generation directory it belongs to. A
 * mount-table parser decodes escaped fields and picks the backing image of the most specific
 * AppImage mount containing an executable. own_generation_dir walks up from an entry point
 * according to the OS. child_generation_dir prefers a forwarded OSTREL_GENERATION_DIR only when
 * that directory holds build-identity.json, and on Linux it cross-checks APPIMAGE against it.
 * verify_child_exe_against_generation binds a running executable to its generation by location;
 * the mount proof binds it by backing image and inner inventory digest. Fixtures clear
 * OSTREL_GENERATION_DIR and APPIMAGE so the host's values cannot sway the results.
 */
#include "selfupdate/binding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>

#include "selfupdate/build_identity.hpp"
#include "selfupdate/mountinfo.hpp"
#include "support/file_bytes.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;
using catalog::OsName;
using testing::ScopedEnv;

// Every failure must name the command "apply_self_update"; the helper checks that and then returns
// just the message, so each case compares against one string.
std::string binding_message(const std::expected<fs::path, CoreError>& result) {
  if (result) return "ok: " + result->string();
  EXPECT_EQ(result.error().field("command"), "apply_self_update");
  return result.error().field("message");
}

TEST(MountinfoTest, UnescapeTable) {
  // Each pair is a raw field and the bytes it must decode to; escapes beyond the octal range such
  // as \400 or \8, non-escapes such as \x41, and a lone trailing backslash stay as written.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(a\040b)", "a b"},   {R"(a\134b)", "a\\b"},  {R"(end\12)", "end\n"},
      {R"(\011)", "\t"},      {R"(\400)", R"(\400)"}, {R"(\8)", R"(\8)"},
      {R"(\x41)", R"(\x41)"}, {R"(\-12)", R"(\-12)"}, {R"(\+)", R"(\+)"},
      {R"(\+12)", "\n"},      {"trail\\", "trail\\"}, {R"(\0)", std::string_view("\0", 1)},
      {R"(\101x)", "Ax"},     {"plain", "plain"},     {R"(\377)", "\xC3\xBF"},
  };
  for (const auto& [field, decoded] : cases) {
    EXPECT_EQ(unescape_mount_field(field), decoded) << field;
  }
}

TEST(MountinfoTest, BackingImageOfTheMostSpecificAppImageMount) {
  // Mixes in a \r\n line end and malformed lines (no separator, too few fields, no source field),
  // which must be skipped rather than break the parse.
  const std::string table =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 22 0:50 / /tmp/.mount_abc ro - fuse.appimage /opt/gen/outer.AppImage ro\r\n"
      "41 22 0:51 / /tmp/.mount_abc/usr ro - fuse first-inner ro\n"
      "42 22 0:52 / /tmp/.mount_abc/usr ro - fuse second-inner ro\n"
      "43 22 0:53 / /tmp/.mount_abcdef ro - fuse other ro\n"
      "44 22 0:54 / /tmp/.mount_sp\\040ace ro - fuse spaced\\040src ro\n"
      "no separator line\n"
      "45 22 0:55 / - fuse short\n"
      "46 22 0:56 / /tmp/.mount_nosrc ro - fuse\n";
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/tmp/.mount_abc/AppRun", "/opt/gen/outer.AppImage"},
      {"/tmp/.mount_abc/usr/bin/launcher", "first-inner"},
      {"/tmp/.mount_abc", "/opt/gen/outer.AppImage"},
      {"/tmp/.mount_abcdef/x", "other"},
      {"/tmp/.mount_abcd/x", std::nullopt},
      {"/tmp/.mount_sp ace/bin", "spaced src"},
      {"/tmp/.mount_nosrc/bin", std::nullopt},
      {"/usr/bin/launcher", std::nullopt},
  };
  for (const auto& [exe, source] : cases) {
    EXPECT_EQ(parse_mountinfo_backing(table, exe), source) << exe;
  }
  // A table file that cannot be read gives no backing image rather than an error.
  EXPECT_EQ(mountinfo_backing_image("/nonexistent/mountinfo", "/tmp/.mount_abc/x"), std::nullopt);
}

TEST(BindingTest, OwnGenerationByAncestors) {
  // On Linux and Windows, the generation is the entry point's parent directory.
  EXPECT_EQ(binding_message(own_generation_dir("/g/ostrel-launcher.AppImage", OsName::linux)),
            "ok: /g");
  EXPECT_EQ(binding_message(own_generation_dir("/g/ostrel-launcher.exe", OsName::windows)),
            "ok: /g");
  EXPECT_EQ(binding_message(own_generation_dir("launcher", OsName::linux)),
            "upgrade child entry point has no parent directory");
  // On macOS the entry point must sit at <name>.app/Contents/MacOS/<exe>, and the generation is
  // the bundle's parent; the cases that follow drop one ancestor at a time, each with its own
  // message.
  EXPECT_EQ(binding_message(own_generation_dir("/g/B.app/Contents/MacOS/l", OsName::macos)),
            "ok: /g");
  EXPECT_EQ(binding_message(own_generation_dir("MacOS/l", OsName::macos)),
            "macOS entry point is not inside Contents/MacOS");
  EXPECT_EQ(binding_message(own_generation_dir("Contents/MacOS/l", OsName::macos)),
            "macOS entry point is not inside a bundle");
  EXPECT_EQ(binding_message(own_generation_dir("B.app/Contents/MacOS/l", OsName::macos)),
            "macOS bundle is not inside a generation");
  EXPECT_EQ(binding_message(own_generation_dir("l", OsName::macos)),
            "upgrade child entry point has no parent directory");
}

// Only "gen" holds build-identity.json; "other" has an executable but no receipt, and "bare" is
// empty.
class BindingTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.dir("gen");
    tree.file("gen/build-identity.json", "{}");
    tree.file("gen/ostrel-launcher.AppImage", "exe");
    tree.dir("other");
    tree.file("other/ostrel-launcher.AppImage", "exe");
    tree.dir("bare");
  }
  testing::TempTree tree;
  ScopedEnv no_forward{"OSTREL_GENERATION_DIR", nullptr};
  ScopedEnv no_image{"APPIMAGE", nullptr};
};

TEST_F(BindingTreeTest, ChildGenerationRoads) {
  const fs::path gen = fs::canonical(tree / "gen");
  const fs::path other_exe = tree / "other" / "ostrel-launcher.AppImage";
  // With no forward, the executable's own directory is returned, even though it lacks
  // build-identity.json.
  EXPECT_EQ(binding_message(child_generation_dir(other_exe, OsName::linux)),
            "ok: " + (tree / "other").string());
  {
    // Ignored forwards: missing, a file, no receipt.
    for (const fs::path& ignored :
         {tree / "missing", tree / "gen/build-identity.json", tree / "bare"}) {
      // A forward naming a missing path, a file, or a directory without build-identity.json is
      // ignored, and the result falls back to the executable's directory.
      ScopedEnv forward("OSTREL_GENERATION_DIR", ignored.c_str());
      EXPECT_EQ(binding_message(child_generation_dir(other_exe, OsName::windows)),
                "ok: " + (tree / "other").string());
    }
  }
  // A valid forward wins on every OS, and the result is the canonical path.
  ScopedEnv forward("OSTREL_GENERATION_DIR", (tree / "gen").c_str());
  EXPECT_EQ(binding_message(child_generation_dir(other_exe, OsName::macos)), "ok: " + gen.string());
  EXPECT_EQ(binding_message(child_generation_dir(other_exe, OsName::linux)), "ok: " + gen.string());
  {
    ScopedEnv image("APPIMAGE", other_exe.c_str());
    // On Linux, APPIMAGE must lie inside the forwarded generation; the Windows call below accepts
    // the same value.
    EXPECT_EQ(binding_message(child_generation_dir(other_exe, OsName::linux)),
              "runtime image is not inside the forwarded generation; refusing a confused locator");
    EXPECT_EQ(binding_message(child_generation_dir(other_exe, OsName::windows)),
              "ok: " + gen.string());
  }
  {
    // On Linux, an APPIMAGE that does not resolve is refused rather than ignored.
    ScopedEnv image("APPIMAGE", (tree / "nowhere.AppImage").c_str());
    EXPECT_EQ(binding_message(child_generation_dir(other_exe, OsName::linux)),
              "runtime image path does not resolve; refusing a confused locator");
  }
  ScopedEnv image("APPIMAGE", (tree / "gen/ostrel-launcher.AppImage").c_str());
  // An image inside the forwarded generation passes, whatever the executable's own location.
  EXPECT_EQ(binding_message(child_generation_dir(other_exe, OsName::linux)), "ok: " + gen.string());
}

TEST_F(BindingTreeTest, OuterGenerationAndImageWithoutForward) {
  ScopedEnv image("APPIMAGE", (tree / "other/ostrel-launcher.AppImage").c_str());
  // With APPIMAGE set and no forward, the image's directory must hold build-identity.json, and the
  // message names its canonical path.
  EXPECT_EQ(binding_message(child_generation_dir("/x/y", OsName::linux)),
            "outer AppImage is not a generation (no build-identity.json at " +
                fs::canonical(tree / "other").string() + ")");
  // A path that does not resolve is reported as given, while a directory that does resolve is
  // reported in canonical form.
  EXPECT_EQ(binding_message(resolve_outer_generation(tree / "missing")),
            "outer AppImage path does not resolve at " + (tree / "missing").string());
  EXPECT_EQ(binding_message(resolve_outer_generation(tree / "gen")),
            "outer AppImage is not a file at " + fs::canonical(tree / "gen").string());
}

TEST_F(BindingTreeTest, ChildExecutableMustRunInsideTheBoundGeneration) {
  const auto reason = [](const std::expected<void, CoreError>& r) -> std::string {
    if (r) return "ok";
    return r.error().field("message");
  };
  const auto unbound = [](std::string_view why) {
    return "upgrade child executable is not bound to its verified generation (" + std::string(why) +
           "); exiting";
  };
  const fs::path exe = tree / "gen/ostrel-launcher.AppImage";
  // The executable must resolve to a place inside the bound generation; each failure reason is
  // wrapped in the same refusal text.
  EXPECT_EQ(reason(verify_child_exe_against_generation(exe, tree / "gen", OsName::linux)), "ok");
  EXPECT_EQ(reason(verify_child_exe_against_generation(exe, tree / "other", OsName::linux)),
            unbound("executable runs outside the bound generation"));
  EXPECT_EQ(reason(verify_child_exe_against_generation(tree / "gone", tree / "gen", OsName::linux)),
            unbound("executable does not resolve"));
  EXPECT_EQ(reason(verify_child_exe_against_generation(exe, tree / "gone", OsName::linux)),
            unbound("bound generation does not resolve"));
}

TEST_F(BindingTreeTest, MountProofFailsOutsideAnAppImageMount) {
  // Not under "/tmp/.mount_": the proof never holds, whatever the table says.
  tree.file("mountinfo", "");
  EXPECT_FALSE(mount_exe_bound_to_outer_with_mountinfo(
      tree / "gen/ostrel-launcher.AppImage", tree / "gen", std::nullopt, tree / "mountinfo"));
}

// A fake AppImage mount: a directory we make under "/tmp/.mount_*", the generation holding the
// outer image and the inner inventory, and a mount table naming the mount's source.
class MountProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX, giving a real directory under the prefix the proof requires;
    // TearDown removes it because the TempTree does not hold it.
    char name[] = "/tmp/.mount_sunXXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    mount = name;
    fs::create_directories(mount / "usr/bin");
    testing::write_bytes(mount / "usr/bin/launcher", "inner launcher");
    tree.dir("gen");
    tree.file("gen/build-identity.json", "{}");
    tree.file("gen/ostrel-launcher.AppImage", "outer image");
    // The inventory starts with the inner launcher's true digest, so the proof holds at first; the
    // test then breaks one input at a time.
    inventory(sha256_hex("inner launcher"));
    table(fmt::format("40 22 0:50 / {} ro - fuse.appimage {} ro\n", mount.string(),
                      (tree / "gen/ostrel-launcher.AppImage").string()));
  }
  void TearDown() override { fs::remove_all(mount); }

  void inventory(std::string_view digest) {
    testing::write_bytes(tree / "gen/inner-inventory.json",
                         fmt::format(R"({{"usr/bin/launcher":"{}","AppRun":"{}"}})", digest,
                                     testing::digest_of('0')));
  }
  void table(std::string_view text) { testing::write_bytes(tree / "mountinfo", text); }
  bool proven() const {
    return mount_exe_bound_to_outer_with_mountinfo(mount / "usr/bin/launcher", tree / "gen",
                                                   std::nullopt, tree / "mountinfo");
  }

  testing::TempTree tree;
  fs::path mount;
};

TEST_F(MountProofTest, InventoryAndBackingImageDecide) {
  EXPECT_TRUE(proven());
  // A source given as a bare file name that matches the outer image's name is still accepted.
  table(fmt::format("40 22 0:50 / {} ro - fuse.appimage ostrel-launcher.AppImage ro\n",
                    mount.string()));
  EXPECT_TRUE(proven());
  // A source naming a different image fails, even with a matching inventory.
  table(fmt::format("40 22 0:50 / {} ro - fuse.appimage other.AppImage ro\n", mount.string()));
  EXPECT_FALSE(proven());
  // When the table has no mount for this directory, the inventory alone decides.
  table("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  EXPECT_TRUE(proven());
  inventory(sha256_hex("another build"));
  EXPECT_FALSE(proven());
  std::string upper = sha256_hex("inner launcher");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest comparison is case-sensitive: the uppercase form of the right digest fails.
  inventory(upper);
  EXPECT_FALSE(proven());
  // An entry that is not a string makes the proof fail.
  testing::write_bytes(tree / "gen/inner-inventory.json", R"({"usr/bin/launcher":1})");
  EXPECT_FALSE(proven());
}

TEST(UpgradeDataRootTest, BlankValuesFallBack) {
  // Only a null or all-whitespace value falls back to the default; any other value is returned
  // with its surrounding spaces kept.
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, "/default"},
      {"  \t", "/default"},
      {" /root ", " /root "},
      {"/d", "/d"},
      // White space is Unicode's, and the value is still used as it is.
      {"\u00a0\u3000", "/default"},
      {"\u3000/root\u00a0", "\u3000/root\u00a0"},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("OSTREL_UPGRADE_DATA_ROOT", value);
    EXPECT_EQ(upgrade_data_root("/default").string(), expected);
  }
}

}  // namespace
}  // namespace launcher::selfupdate
