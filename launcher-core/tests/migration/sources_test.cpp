/*
 * Checks how a migration source is recognised before anything is read from it: by exact kind text,
 * by the final name of a legacy home directory, by a folder's contents, or by launcher bundles in
 * application folders. Classification yields either a LegacyTarget with game, channel, kind,
 * source and label, or a StaffSource. Refusals are invalid_argument errors for the
 * "migrate_existing" operation, compared in full including the message.
 */
#include "migration/sources.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"

namespace launcher::migration {
namespace {

using testing::TempTree;

// std::get throws if the classification is a StaffSource, failing the calling test rather than
// reading the wrong alternative.
const LegacyTarget& target_of(const SourceClassification& c) {
  return std::get<LegacyTarget>(c);
}

// ASSERT_FALSE returns only from this helper; the whole error, operation and message, must match.
void expect_refused(const std::expected<SourceClassification, CoreError>& got,
                    std::string_view message) {
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::invalid_argument("migrate_existing", std::string(message)));
}

TEST(MigrationSourceKindTest, OnlyTheExactTextFormsParse) {
  EXPECT_EQ(parse_source_kind("client-data"), SourceKind::ClientData);
  EXPECT_EQ(parse_source_kind("installed-launcher"), SourceKind::InstalledLauncher);
  // Other case, surrounding spaces and the empty string are all refused, each quoted back in the
  // message.
  for (const std::string_view text : {"Client-Data", " client-data", "client-data ", ""}) {
    auto got = parse_source_kind(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().field("message"),
              "unknown source kind '" + std::string(text) +
                  "': expected 'client-data' or 'installed-launcher'");
  }
  EXPECT_EQ(default_receipt_source_kind(), "client-data");
}

TEST(MigrationSourceHomeTest, TheTableDecidesByTheLastNameAlone) {
  struct Case {
    std::string path;
    std::string game;
    std::string channel;
  };
  // A "-beta" suffix selects the beta channel and no suffix the live one; the path need not exist
  // or be absolute, and the label keeps the text exactly as given, trailing slash included.
  for (const Case& c : std::vector<Case>{{"/Users/p/.ostrelrunelite-beta/", "ostrel", "beta"},
                                         {"/nowhere/.ostrelrunelite", "ostrel", "live"},
                                         {"rel/.bavarunelite", "bava", "live"},
                                         {"/missing/.bavavonk", "bava", "live"}}) {
    auto got = classify_source_home(c.path);
    ASSERT_TRUE(got) << c.path;
    const auto& t = target_of(*got);
    EXPECT_EQ(t.game, c.game);
    EXPECT_EQ(t.channel, c.channel);
    EXPECT_EQ(t.source, std::filesystem::path(c.path));
    EXPECT_EQ(t.label, c.path);
    EXPECT_EQ(t.kind, SourceKind::ClientData);
  }
  // The "-staff" suffix gives a StaffSource instead of a target, with both of its fields holding
  // the path.
  auto staff = classify_source_home("/h/.ostrelrunelite-staff");
  ASSERT_TRUE(staff);
  EXPECT_EQ(std::get<StaffSource>(*staff),
            (StaffSource{"/h/.ostrelrunelite-staff", "/h/.ostrelrunelite-staff"}));

  // Matching is case-sensitive: a table name in other case is refused rather than merged.
  expect_refused(classify_source_home("/Users/p/.OstrelRuneLite"),
                 "unrecognised legacy home '.OstrelRuneLite': refusing (no silent merges)");
  for (const std::string path : {"/Users/p/..", "/", ".", ""}) {
    expect_refused(classify_source_home(path),
                   "source home '" + path + "' has no classifiable directory name");
  }
  // A byte that is not valid UTF-8 appears in the message as the replacement character.
  expect_refused(classify_source_home("/h/\xff"),
                 "source home '/h/\xEF\xBF\xBD' has no classifiable directory name");
}

TEST(MigrationSourceHomeTest, DetectionKeepsDirectoriesOfTableNamesSorted) {
  TempTree home;
  home.dir(".ostrelrunelite");
  home.dir("real");
  home.link(".bavarunelite", "real");
  home.dir(".ostrelrunelite-staff");
  home.dir(".cache");
  home.file(".bavavonk");
  // .bavarunelite is a link and .bavavonk a plain file, so neither counts, and .cache and real are
  // not table names; the two remaining directories come back sorted by path.
  const auto found = detect_legacy_homes_under(home.path());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, home / ".ostrelrunelite");
  EXPECT_EQ(target_of(found[0].second).game, "ostrel");
  EXPECT_EQ(found[1].first, home / ".ostrelrunelite-staff");
  EXPECT_TRUE(std::holds_alternative<StaffSource>(found[1].second));
  // A home that doesn't exist gives an empty list, not an error.
  EXPECT_TRUE(detect_legacy_homes_under(home / "absent").empty());
}

TEST(MigrationPortableSourceTest, ContentsDecideTheKindUnlessOneIsGiven) {
  TempTree tree;
  tree.dir("both");
  tree.file("both/migration-export.json", "{}");
  tree.file("both/settings.json", "{}");
  // With no kind given, a folder holding migration-export.json classifies as client data even
  // though it also holds settings.json, and its game is left empty.
  auto detected = classify_portable_source(tree / "both", std::nullopt);
  ASSERT_TRUE(detected);
  EXPECT_EQ(target_of(*detected).kind, SourceKind::ClientData);
  EXPECT_TRUE(target_of(*detected).game.empty());
  EXPECT_EQ(target_of(*detected).label, (tree / "both").string());
  auto chosen = classify_portable_source(tree / "both", SourceKind::InstalledLauncher);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(target_of(*chosen).kind, SourceKind::InstalledLauncher);

  tree.dir("Ostrel.app");
  tree.dir("Ostrel.app/Contents");
  tree.dir("Ostrel.app/Contents/Resources");
  tree.file("Ostrel.app/Contents/Resources/settings.json", "{}");
  // A bundle whose Contents/Resources holds settings.json classifies as an installed launcher with
  // no channel.
  auto bundle = classify_portable_source(tree / "Ostrel.app", std::nullopt);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(target_of(*bundle).kind, SourceKind::InstalledLauncher);
  EXPECT_TRUE(target_of(*bundle).channel.empty());

  tree.dir(".ostrelrunelite-staff");
  tree.file(".ostrelrunelite-staff/migration-export.json", "{}");
  // A staff name gives a StaffSource even though the folder holds an export.
  auto staff = classify_portable_source(tree / ".ostrelrunelite-staff", std::nullopt);
  ASSERT_TRUE(staff);
  EXPECT_TRUE(std::holds_alternative<StaffSource>(*staff));
}

TEST(MigrationPortableSourceTest, LinksAndEmptyFoldersAreRefused) {
  TempTree tree;
  tree.dir("linked-export");
  tree.file("real.json", "{}");
  tree.link("linked-export/migration-export.json", "../real.json");
  const auto linked = (tree / "linked-export").string();
  // A migration-export.json that is a link doesn't count as an export, so the folder is refused
  // whether or not a kind is given.
  for (auto kind : {std::optional<SourceKind>(), std::optional(SourceKind::ClientData)}) {
    expect_refused(classify_portable_source(tree / "linked-export", kind),
                   "source '" + linked +
                       "' holds neither a client export (migration-export.json) nor launcher "
                       "settings: refusing (no silent merges)");
  }
  tree.link("alias", "linked-export");
  // A link to a directory, used as the source itself, is refused as not a directory.
  expect_refused(classify_portable_source(tree / "alias", std::nullopt),
                 "source '" + (tree / "alias").string() + "' is not a directory: refusing");
  auto missing = classify_portable_source(tree / "missing", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().field("message").starts_with(
      "source '" + (tree / "missing").string() + "' unreadable: "));
}

TEST(MigrationBundleDiscoveryTest, FindsLauncherBundlesByNameAndKind) {
  TempTree apps;
  apps.dir("Ostrel Launcher.app");
  apps.dir("BAVA.app");
  apps.dir("ostrel.APP");
  apps.dir("Other.app");
  apps.dir("target");
  apps.link("Ostrel Tools.app", "target");
  apps.file("Ostrel.app.zip");
  TempTree user;
  user.dir("bava-old.app");
  // The absent folder is skipped; BAVA.app, Ostrel Launcher.app and bava-old.app are found, while
  // ostrel.APP, Other.app, the linked Ostrel Tools.app and the Ostrel.app.zip file are not.
  const MacosBundleDiscovery discovery({apps.path(), apps / "absent", user.path()});
  const auto roots = discovery.launcher_roots();
  std::vector<DiscoveredInstallRoot> expected{
      {apps / "BAVA.app", "bundle:BAVA.app"},
      {apps / "Ostrel Launcher.app", "bundle:Ostrel Launcher.app"},
      {user / "bava-old.app", "bundle:bava-old.app"},
  };
  // Results from all folders form one list sorted by path, each labelled "bundle:" plus its file
  // name.
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(roots, expected);
}

TEST(MigrationBundleDiscoveryTest, SystemFoldersFollowHome) {
  {
    testing::ScopedEnv env("HOME", "/home/p");
    EXPECT_EQ(MacosBundleDiscovery::system().roots(),
              (std::vector<std::filesystem::path>{"/Applications", "/home/p/Applications"}));
  }
  // An empty or unset HOME leaves only /Applications.
  for (const char* home : std::array<const char*, 2>{"", nullptr}) {
    testing::ScopedEnv env("HOME", home);
    EXPECT_EQ(MacosBundleDiscovery::system().roots(),
              (std::vector<std::filesystem::path>{"/Applications"}));
  }
}

}  // namespace
}  // namespace launcher::migration
