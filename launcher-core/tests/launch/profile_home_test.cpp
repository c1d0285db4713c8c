/*
 * Tests profile id validation and the profile home checks. canonical_profile_id returns valid ids
 * unchanged and refuses every other id with an invalid_argument that states the reason.
 * profile_home_admissible accepts a missing or plain tree, and gives a conflict for links, for a
 * non-directory profile and for a non-canonical id. admit_profile_home creates the home and the
 * client data directory at 0700 and can be repeated. It refuses a link on profiles or on the
 * profile and creates nothing behind the link.
 */
#include "launch/profile_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_tree.hpp"

namespace launcher::launch {
namespace {

using launcher::testing::TempTree;

TEST(ProfileIdTest, AdmitsCanonicalIdsUnchangedAndRefusesTheRestWithTheirReason) {
  // The accepted ids include a lone digit, '_' and '-' after the first character, and exactly 64
  // characters.
  for (const std::string& id :
       std::vector<std::string>{"main", "7", "a_b-c", std::string(64, 'z')}) {
    EXPECT_EQ(canonical_profile_id(id), id);
  }
  const std::string invalid_chars =
      "contains invalid characters (lowercase ASCII letters, digits, '_' and '-' only)";
  const std::string bad_start = "must start with a lowercase ASCII letter or digit";
  std::string two_byte_30;
  std::string two_byte_33;
  for (int i = 0; i < 30; ++i) two_byte_30 += "\xc3\xa9";
  // Thirty repetitions make 60 bytes and thirty-three make 66. The 66-byte id is refused for
  // length rather than for its first byte, so length is counted in bytes and checked before the
  // first character.
  for (int i = 0; i < 33; ++i) two_byte_33 += "\xc3\xa9";
  // The empty id reports "is empty" rather than a start error. "ma.in" and "ma in" start legally,
  // so they fail on their characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "is empty"},         {std::string(65, 'a'), "exceeds 64 characters"},
      {"Main", bad_start},      {"_main", bad_start},
      {"ma.in", invalid_chars}, {"ma in", invalid_chars},
      {two_byte_30, bad_start}, {two_byte_33, "exceeds 64 characters"},
  };
  for (const auto& [id, reason] : cases) {
    auto refused = canonical_profile_id(id);
    ASSERT_FALSE(refused) << id;
    // Every refusal is an invalid_argument for "launch", with the reason and the debug_quote form
    // of the id appended.
    EXPECT_EQ(refused.error(), CoreError::invalid_argument(
                                   "launch", "profile id " + reason + ": " + debug_quote(id)));
  }
}

TEST(ProfileHomeTest, AMissingOrPlainProfileDirectoryIsAdmissible) {
  TempTree tmp;
  EXPECT_TRUE(profile_home_admissible(tmp.path(), "ostrel", "main"));
  std::filesystem::create_directories(tmp / "profiles/ostrel/main");
  // The tree is admissible before any of profiles/ostrel/main exists and again once it exists as
  // plain directories.
  EXPECT_TRUE(profile_home_admissible(tmp.path(), "ostrel", "main"));
}

TEST(ProfileHomeTest, RefusesLinksAnywhereOnTheWayAndNonCanonicalIds) {
  TempTree tmp;
  tmp.dir("real");
  std::filesystem::create_directories(tmp / "profiles");
  // The game directory is a link to a real directory, and the message names it as the game home.
  tmp.link("profiles/ostrel", (tmp / "real").string());
  EXPECT_EQ(profile_home_admissible(tmp.path(), "ostrel", "main").error(),
            CoreError::conflict("game home " + (tmp / "profiles/ostrel").string() +
                                " is a symlink or junction; refusing aliased mutable home"));
  std::filesystem::create_directories(tmp / "profiles/bava");
  tmp.link("profiles/bava/main", (tmp / "real").string());
  // A link at the profile level is refused too.
  EXPECT_EQ(profile_home_admissible(tmp.path(), "bava", "main").error().kind(),
            CoreError::Kind::Conflict);
  tmp.file("profiles/bava/file");
  // A regular file in place of the profile fails the no-follow open with the operating system's
  // not-a-directory error, which is reported as a conflict.
  EXPECT_EQ(profile_home_admissible(tmp.path(), "bava", "file").error(),
            CoreError::conflict("recovered profile home " + (tmp / "profiles/bava/file").string() +
                                " failed no-follow open: Not a directory (os error 20)"));
  // A non-canonical id is reported here as a conflict that wraps the invalid_argument text, unlike
  // the error kind canonical_profile_id returns itself.
  EXPECT_EQ(profile_home_admissible(tmp.path(), "bava", "Main").error(),
            CoreError::conflict("recovered profile id inadmissible: invalid argument for "
                                "'launch': profile id must start with a lowercase ASCII letter "
                                "or digit: \"Main\""));
}

TEST(ProfileHomeTest, AdmissionMakesAPrivateHomeAndItsClientDataDirectory) {
  TempTree tmp;
  // The home is profiles/<game>/<profile>/home, and the client data directory, named by the last
  // argument, sits inside it.
  auto home = admit_profile_home(tmp.path(), "ostrel", "main", ".ostrelvonk");
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(home->home, tmp / "profiles/ostrel/main/home");
  EXPECT_EQ(home->client_data_dir, tmp / "profiles/ostrel/main/home/.ostrelvonk");
  EXPECT_EQ(home->session_file, tmp / "profiles/ostrel/main/home/supervisor.session");
  // The session file path is only derived; admission does not create the file.
  EXPECT_FALSE(std::filesystem::exists(home->session_file));
  for (const auto& dir : {home->home, home->client_data_dir}) {
    struct stat status {};
    ASSERT_EQ(::stat(dir.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u) << dir;
  }
  // Admitting an existing home again still succeeds.
  EXPECT_TRUE(admit_profile_home(tmp.path(), "ostrel", "main", ".ostrelvonk"));
}

TEST(ProfileHomeTest, AdmissionRefusesALinkOnProfilesTheGameOrTheProfile) {
  TempTree tmp;
  tmp.dir("elsewhere");
  // Here the profiles directory itself is the link.
  tmp.link("profiles", (tmp / "elsewhere").string());
  EXPECT_EQ(admit_profile_home(tmp.path(), "bava", "main", ".bavavonk").error(),
            CoreError::conflict("profiles home " + (tmp / "profiles").string() +
                                " is a symlink or junction; refusing aliased mutable home"));
  // profile_home_admissible refuses the same linked tree.
  EXPECT_EQ(profile_home_admissible(tmp.path(), "bava", "main").error().kind(),
            CoreError::Kind::Conflict);
  std::filesystem::remove(tmp / "profiles");
  std::filesystem::create_directories(tmp / "profiles/bava");
  tmp.link("profiles/bava/main", (tmp / "elsewhere").string());
  EXPECT_EQ(admit_profile_home(tmp.path(), "bava", "main", ".bavavonk").error(),
            CoreError::conflict("profile home " + (tmp / "profiles/bava/main").string() +
                                " is a symlink or junction; refusing aliased mutable home"));
  // Nothing was created through the link, because its target gained no home directory.
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere/home"));
}

}  // namespace
}  // namespace launcher::launch
