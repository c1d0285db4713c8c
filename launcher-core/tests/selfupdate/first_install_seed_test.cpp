/*
 * Tests first-install seeding of the self-update generation store on Linux, Windows and macOS,
 * plus the helpers around it: seed manifest channel parsing, AppImage mount paths and startup
 * recovery. On Linux and Windows, a prepared generation directory next to the executable is
 * located and refused if others could have written it or if it is misnamed. It is then verified
 * where it lies and recorded by writing the generation pointer. On macOS, a signed manifest, its
 * signature sidecar and a tar.gz archive inside the bundle are checked against a trust store, then
 * extracted into the data root as a sealed generation. Once a pointer exists, seeding reads
 * nothing and returns an empty success.
 */
#include "selfupdate/first_install_seed.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "catalog/pipeline.hpp"
#include "owner/lock.hpp"
#include "selfupdate/build_identity.hpp"
#include "selfupdate/first_start_services.hpp"
#include "selfupdate/generation.hpp"
#include "selfupdate/generation_fixture.hpp"
#include "selfupdate/pointer.hpp"
#include "selfupdate/staging.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_documents.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_tree.hpp"
#include "trust/store.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;
using catalog::ArchName;
using catalog::OsName;
using testing::TempTree;
using testing::write_linux_generation;

// Every seed call here uses the production anchor; the Fixture anchor appears only in
// RefusalsLeaveNoPointer, where it must be refused outside development mode.
checker::PollAnchor production_seed_anchor() {
  return checker::PollAnchor{checker::PollAnchor::Production{}};
}

// dist/ostrel-launcher beside dist/generation (and, for some cases, a "generation" one level up).
struct SeedLayout {
  TempTree tree;
  // Initialized from tree, so tree must stay declared first: members are built in declaration
  // order.
  fs::path exe = tree / "top/dist/ostrel-launcher";
  SeedLayout() {
    fs::create_directories(exe.parent_path());
    testing::write_bytes(exe, "exe");
  }
  // Lays down a generation holding one AppImage and one library file under tree/rel and returns
  // the build identity that write_linux_generation computed for it.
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
  // A candidate one level above dist is preferred over the one beside the executable once both
  // exist.
  s.seed("top/generation");
  EXPECT_EQ(locate_linux_seed(s.exe), s.tree / "top/generation");
  // A second AppImage makes the parent's candidate unfit, so the search falls back to
  // dist/generation.
  testing::write_bytes(s.tree / "top/generation/second.AppImage", "2");
  EXPECT_EQ(locate_linux_seed(s.exe), s.tree / "top/dist/generation") << "two AppImages";
  // An executable inside a candidate never seeds from it.
  EXPECT_EQ(locate_linux_seed(s.tree / "top/dist/generation/ostrel-launcher.AppImage"),
            std::nullopt);
}

// Each case spoils a freshly seeded generation in one way. The refusal must end with the expected
// reason, and locate must then find nothing, because the spoiled directory is the only candidate.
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
         // The receipt keeps its bytes under another name and is reached through a relative link,
         // so only the link itself can cause the refusal.
         fs::rename(g / "build-identity.json", g / "receipt");
         fs::create_symlink("receipt", g / "build-identity.json");
       },
       "is a link"},
  };
  // A new layout per case keeps one spoil from leaking into the next.
  for (const auto& [spoil, why] : cases) {
    SeedLayout s;
    s.seed("top/dist/generation");
    const fs::path g = s.tree / "top/dist/generation";
    spoil(g);
    auto refusal = linux_seed_refusal(g, g / "ostrel-launcher.AppImage");
    ASSERT_TRUE(refusal.has_value()) << why;
    // Only the tail of the message is pinned, so whatever precedes the reason is free to vary.
    EXPECT_TRUE(refusal->ends_with(why)) << *refusal;
    EXPECT_EQ(locate_linux_seed(s.exe), std::nullopt) << why;
  }
  // Control case: mode 0775 with the process's own group is accepted, so group write alone is no
  // refusal; only a foreign group's is.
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

  // No processor is given here, and seeding still succeeds on Linux.
  auto seeded = seed_first_install(layout, OsName::linux, std::nullopt, s.exe,
                                   production_seed_anchor(), false, testing::test_now);
  // The outer result separates errors from outcomes; the inner optional says whether a seed was
  // installed.
  ASSERT_TRUE(seeded.has_value()) << seeded.error().message();
  ASSERT_TRUE(seeded->has_value());
  // 0.1.28 is the version write_linux_generation writes when the caller gives none.
  EXPECT_EQ(**seeded, (SeededGeneration{identity, "0.1.28", g}));
  const GenerationSlot slot{g.string(), identity};
  // The fresh pointer starts at 1 and names the seed in both slots, so there is no distinct
  // generation to fall back to.
  EXPECT_EQ(**read_pointer(layout), (GenerationPointer{1, slot, slot}));

  // With a pointer, a broken seed is not even looked at.
  testing::write_bytes(g / "lib/x", "tampered");
  // Succeeds with no seed even though the library file was altered, which shows the existing
  // pointer short-circuits any reading of the seed.
  EXPECT_EQ(seed_first_install(layout, OsName::linux, ArchName::x86_64, s.exe,
                               production_seed_anchor(), false, testing::test_now),
            std::nullopt);

  // A seed whose files changed after packaging is refused on a fresh root, nothing written.
  const auto fresh = SelfUpdateLayout::of_data_root(s.tree / "fresh");
  // On a fresh root the same altered seed is located and verified. The changed file no longer
  // matches the receipt's build identity.
  auto refused = seed_first_install(fresh, OsName::linux, ArchName::x86_64, s.exe,
                                    production_seed_anchor(), false, testing::test_now);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().field("artifact"), "generation receipt build identity");
  EXPECT_FALSE(fs::exists(fresh.data_root / "current-generation.json"));

  // The OS check comes before any look at the directory.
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
  // Reuses the Linux helper, then rewrites the receipt's quoted "linux" (7 characters with quotes)
  // to "windows" so the receipt names the Windows platform.
  const std::string identity = write_linux_generation(staging, {{"ostrel-launcher.exe", "win"}});
  testing::write_bytes(
      staging / "build-identity.json",
      testing::read_bytes(staging / "build-identity.json")
          .replace(testing::read_bytes(staging / "build-identity.json").find("\"linux\""), 7,
                   "\"windows\""));
  // Plain files under generations do not count as candidates.
  testing::write_bytes(tree / "app/generations/readme.txt", "plain files are ignored");
  // Location ignores the directory's name; only verification demands that the name equal the build
  // identity.
  ASSERT_EQ(locate_windows_seed(exe), staging);
  EXPECT_EQ(verify_windows_seed(staging, OsName::windows, ArchName::x86_64).error(),
            CoreError::verification_mismatch("self-update", staging.string(),
                                             "generation directory named for its build identity",
                                             "another name"));
  const fs::path named = tree / "app/generations" / identity;
  // Renaming to the identity is all that verification still needs, and the seed is then used where
  // it lies.
  fs::rename(staging, named);
  const auto layout = SelfUpdateLayout::of_data_root(tree / "data");
  auto seeded = seed_first_install(layout, OsName::windows, ArchName::x86_64, exe,
                                   production_seed_anchor(), false, testing::test_now);
  // Prints "none" when seeding succeeded but found no seed.
  ASSERT_TRUE(seeded && *seeded) << (seeded ? "none" : seeded.error().message());
  EXPECT_EQ((*seeded)->generation_dir, named);

  // A second directory, even an empty one, leaves the choice ambiguous, so nothing is located.
  fs::create_directories(tree / "app/generations/another");
  EXPECT_EQ(locate_windows_seed(exe), std::nullopt) << "two directories";
}

// A bundle U/Contents/MacOS/ostrel-launcher; `files` are laid down under U/Contents/Resources.
struct MacosBundleCase {
  const char* name;
  std::vector<std::string> resources;
  std::optional<ArchName> arch;
  std::optional<std::string> archive;  // the archive found, or none for no seed
};

// Manifest and sidecar are both required. An archive for the current processor wins over the
// generic one. Without a known processor, only the generic archive counts, so "specific only, no
// processor" finds nothing.
TEST(MacosSeedLocateTest, FindsAllThreeFilesPreferringTheProcessorsArchive) {
  const std::string manifest = "initial-generation.manifest.json";
  const std::string sidecar = "initial-generation.manifest.json.sig";
  const std::string generic = "initial-generation.app.tar.gz";
  const std::string x86 = "initial-generation-x86_64.app.tar.gz";
  const std::string arm = "initial-generation-aarch64.app.tar.gz";
  const MacosBundleCase cases[] = {
      {"generic only, x86_64", {manifest, sidecar, generic}, ArchName::x86_64, generic},
      {"generic only, aarch64", {manifest, sidecar, generic}, ArchName::aarch64, generic},
      {"generic only, no processor", {manifest, sidecar, generic}, std::nullopt, generic},
      {"both, x86_64", {manifest, sidecar, generic, x86}, ArchName::x86_64, x86},
      {"both, another processor's", {manifest, sidecar, generic, x86}, ArchName::aarch64, generic},
      {"both, no processor", {manifest, sidecar, generic, arm}, std::nullopt, generic},
      {"specific only", {manifest, sidecar, arm}, ArchName::aarch64, arm},
      {"specific only, no processor", {manifest, sidecar, arm}, std::nullopt, std::nullopt},
      {"no sidecar", {manifest, generic}, ArchName::x86_64, std::nullopt},
      {"no manifest", {sidecar, x86}, ArchName::x86_64, std::nullopt},
      {"no archive", {manifest, sidecar}, ArchName::x86_64, std::nullopt},
  };
  for (const auto& c : cases) {
    TempTree tree;
    const fs::path resources = tree / "U.app/Contents/Resources";
    fs::create_directories(resources);
    fs::create_directories(tree / "U.app/Contents/MacOS");
    // Each file holds its own name as content; location looks only at which files exist.
    for (const auto& name : c.resources) testing::write_bytes(resources / name, name);
    const auto found = locate_macos_seed_for(tree / "U.app/Contents/MacOS/ostrel-launcher", c.arch);
    if (!c.archive) {
      EXPECT_EQ(found, std::nullopt) << c.name;
      continue;
    }
    EXPECT_EQ(found,
              (MacosSeedPaths{resources / manifest, resources / sidecar, resources / *c.archive}))
        << c.name;
  }
}

TEST(MacosSeedLocateTest, OnlyInsideContentsAndOnlyRegularFiles) {
  TempTree tree;
  const fs::path resources = tree / "U.app/Contents/Resources";
  fs::create_directories(resources);
  fs::create_directories(tree / "U.app/Other/Resources");
  for (const fs::path& dir : {resources, tree / "U.app/Other/Resources"}) {
    for (const char* name :
         {"initial-generation.manifest.json", "initial-generation.manifest.json.sig",
          "initial-generation.app.tar.gz"}) {
      testing::write_bytes(dir / name, "x");
    }
  }
  // The executable's own directory is not looked at; its parent must be "Contents".
  EXPECT_TRUE(locate_macos_seed_for(tree / "U.app/Contents/Anything/exe", std::nullopt));
  EXPECT_EQ(locate_macos_seed_for(tree / "U.app/Other/MacOS/exe", std::nullopt), std::nullopt);
  // Here the executable's directory is Contents itself, whose parent is U.app, so no seed is
  // found.
  EXPECT_EQ(locate_macos_seed_for(tree / "U.app/Contents/exe", std::nullopt), std::nullopt);

  // A processor's archive that is no regular file falls back to the generic one; links are
  // followed.
  fs::create_directories(resources / "initial-generation-aarch64.app.tar.gz");
  auto found = locate_macos_seed_for(tree / "U.app/Contents/MacOS/exe", ArchName::aarch64);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->archive, resources / "initial-generation.app.tar.gz");
  // A link to the generic archive counts as the x86_64 archive, and the path reported is the
  // link's own, not its target.
  fs::create_symlink("initial-generation.app.tar.gz",
                     resources / "initial-generation-x86_64.app.tar.gz");
  found = locate_macos_seed_for(tree / "U.app/Contents/MacOS/exe", ArchName::x86_64);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->archive, resources / "initial-generation-x86_64.app.tar.gz");
}

TEST(SeedManifestChannelTest, TheTopLevelChannelOrOneOfTwoRefusals) {
  const std::string no_parse = "seed manifest does not parse; refusing";
  const std::string no_channel = "seed manifest names no channel; refusing";
  // A trailing second document fails to parse. An empty or non-string channel, an array, or a
  // channel only in a nested object all count as no channel.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"channel":"live","anything":[1]})", "live"},
      {R"({"schema":"not checked here","channel":"beta"})", "beta"},
      {"", no_parse},
      {"not json", no_parse},
      {R"({"channel":"live"} {})", no_parse},
      {"{}", no_channel},
      {R"({"channel":""})", no_channel},
      {R"({"channel":5})", no_channel},
      {R"({"channel":null})", no_channel},
      {R"(["channel","live"])", no_channel},
      {R"({"nested":{"channel":"live"}})", no_channel},
  };
  for (const auto& [manifest, expected] : cases) {
    auto channel = seed_manifest_channel(manifest);
    // The expected text alone tells refusals from channels, since "live" and "beta" equal neither
    // refusal message.
    if (expected == no_parse || expected == no_channel) {
      ASSERT_FALSE(channel) << manifest;
      EXPECT_EQ(channel.error(), CoreError::invalid_argument("apply_self_update", expected))
          << manifest;
    } else {
      EXPECT_EQ(channel, expected) << manifest;
    }
  }
}

// Written both into the payload's receipt and the signed release, and expected back in
// SeededGeneration.
constexpr std::string_view mac_seed_version = "1.2.3";

// A macOS payload: the bundle (executable and one resource) and a receipt naming its identity,
// as one tar.gz.
struct MacSeedPayload {
  std::string gz;
  std::string identity;
};

// The identity is computed over bundle-relative paths (Contents/...). In the tar those same files
// sit under macos_bundle_name, and the receipt sits at the top level naming macOS, the given
// processor and that identity.
MacSeedPayload make_mac_seed_payload(ArchName arch) {
  const std::vector<std::pair<std::string, std::string>> bundle{
      {"Contents/MacOS/ostrel-launcher", "mac build"}, {"Contents/Info.plist", "<plist/>"}};
  std::vector<InventoryEntry> entries;
  for (const auto& [rel, bytes] : bundle) entries.push_back({rel, bytes});
  const std::string identity = canonical_build_identity(entries);
  testing::TarWriter tar;
  for (const auto& [rel, bytes] : bundle) {
    tar.file(fmt::format("{}/{}", macos_bundle_name, rel), bytes);
  }
  tar.file("build-identity.json",
           fmt::format(R"({{"version":"{}","target":"ostrel-launcher-v1","os":"macos",)"
                       R"("arch":"{}","build_identity":"{}"}})",
                       mac_seed_version, catalog::arch_word(arch), identity));
  // The archive is terminated before it is compressed.
  tar.end();
  return {tar.gzipped(), identity};
}

unsigned mac_seed_mode(const fs::path& path) {
  struct stat st {};
  // lstat reports a link's own mode rather than its target's.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file-type bits and keeps the permission and special bits.
  return st.st_mode & 07777;
}

// A data root whose trust store holds a key made here, and a release signed with it whose
// macOS entry describes the payload.
class MacosSeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key id must match the one that launcher_release_value is built for in release().
    key = testing::TestKey::make("launcher-root-01");
    fs::create_directories(layout().data_root);
    auto anchor = trust::TrustAnchor::make(key.key_id, key.public_hex, 1);
    ASSERT_TRUE(anchor);
    // The trust store is saved under the data root, where install_macos_seed is pointed by
    // layout().
    ASSERT_TRUE(trust::TrustStoreCore::genesis(*anchor).save_to(layout().data_root /
                                                                trust::store_file_name));
    payload = make_mac_seed_payload(ArchName::x86_64);
    // Must follow the payload, because release() reads the payload's digest, size and identity.
    manifest = release().dump();
  }

  SelfUpdateLayout layout() const { return SelfUpdateLayout::of_data_root(tree / "data"); }
  fs::path generation() const { return layout().generation_dir(payload.identity); }

  // Starts from the shared signed-release value and rewrites the version and the first platform
  // entry so they describe this payload: macOS, its SHA-256, byte size and build identity.
  nlohmann::ordered_json release() const {
    auto value = testing::launcher_release_value("launcher-root-01");
    value["version"] = std::string(mac_seed_version);
    auto& entry = value["platforms"][0];
    entry["os"] = "macos";
    entry["sha256"] = sha256_hex(payload.gz);
    entry["size"] = payload.gz.size();
    entry["build_identity"] = payload.identity;
    return value;
  }

  std::expected<SeededGeneration, CoreError> install(
      std::string_view archive, std::optional<std::pair<OsName, ArchName>> platform = std::pair{
                                    OsName::macos, ArchName::x86_64}) const {
    // The sidecar is signed over the current manifest on each call, so a test that edits manifest
    // still sends a valid signature and any refusal comes from the content.
    return install_macos_seed(production_seed_anchor(), layout(), manifest,
                              key.sidecar(catalog::launcher_role, manifest), archive, "live",
                              testing::test_now, platform, false);
  }

  bool pointer_written() const { return fs::exists(layout().data_root / pointer_file_name); }

  TempTree tree;
  testing::TestKey key;
  MacSeedPayload payload;
  std::string manifest;
};

TEST_F(MacosSeedTest, PlacesTheSignedArchiveAsASealedGenerationAndWritesThePointer) {
  auto seeded = install(payload.gz, std::nullopt);  // no platform: x86_64
  ASSERT_TRUE(seeded) << seeded.error().message();
  const fs::path g = generation();
  EXPECT_EQ(*seeded, (SeededGeneration{payload.identity, "1.2.3", g}));
  const GenerationSlot slot{g.string(), payload.identity};
  EXPECT_EQ(**read_pointer(layout()), (GenerationPointer{1, slot, slot}));
  EXPECT_TRUE(verify_generation(g, OsName::macos, ArchName::x86_64, "1.2.3", payload.identity));
  const fs::path bundle = g / macos_bundle_name;
  // A sealed generation leaves the executable at 0555 and every other file, the receipt included,
  // at 0444.
  EXPECT_EQ(mac_seed_mode(bundle / "Contents/MacOS/ostrel-launcher"), 0555u);
  EXPECT_EQ(mac_seed_mode(bundle / "Contents/Info.plist"), 0444u);
  EXPECT_EQ(mac_seed_mode(g / "build-identity.json"), 0444u);
  // The per-identity staging directory used for extraction is gone after placement.
  EXPECT_FALSE(fs::exists(selfupdate_staging_dir(layout()) / (payload.identity + ".d")));
}

TEST_F(MacosSeedTest, RefusalsLeaveNoPointer) {
  const auto refused = [](const std::string& message) {
    return CoreError::invalid_argument("apply_self_update", message);
  };
  // A non-macOS platform is refused before the manifest or archive is read.
  EXPECT_EQ(install(payload.gz, std::pair{OsName::linux, ArchName::x86_64}).error(),
            refused("macOS seed install runs on macOS only"));
  EXPECT_EQ(install(payload.gz, std::pair{OsName::windows, ArchName::x86_64}).error(),
            refused("macOS seed install runs on macOS only"));

  // The release verification already demands an entry for the processor.
  auto other = install(payload.gz, std::pair{OsName::macos, ArchName::aarch64});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().field("artifact"), "launcher-manifest") << other.error().message();

  auto value = release();
  // The edited release is re-signed by install, so only the missing build identity is left to
  // refuse.
  value["platforms"][0].erase("build_identity");
  manifest = value.dump();
  EXPECT_EQ(install(payload.gz).error(),
            refused("embedded seed platform entry carries no build identity"));

  // A signed development-mode anchor is refused outside development mode.
  manifest = release().dump();
  auto fixture = install_macos_seed(
      checker::PollAnchor{checker::PollAnchor::Fixture{key.key_id, key.public_hex}}, layout(),
      manifest, key.sidecar(catalog::launcher_role, manifest), payload.gz, "live",
      testing::test_now, std::nullopt, false);
  // Signed and otherwise valid, yet the Fixture anchor with the development flag false is refused
  // as an invalid argument.
  ASSERT_FALSE(fixture);
  EXPECT_EQ(fixture.error().kind(), CoreError::Kind::InvalidArgument) << fixture.error().message();
  // After every refusal above, neither the pointer nor the generation directory exists.
  EXPECT_FALSE(pointer_written());
  EXPECT_FALSE(fs::exists(generation()));
}

TEST_F(MacosSeedTest, AnArchiveOffTheSignedDigestIsNotExtracted) {
  std::string archive = payload.gz;
  // Flipping the lowest bit of the last byte changes the digest while keeping the size.
  archive.back() ^= 1;
  auto mismatch = install(archive);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(),
            CoreError::verification_mismatch("self-update", "initial-generation archive",
                                             sha256_hex(payload.gz), sha256_hex(archive)));
  // Not even the staging directory exists, so the digest is checked before anything is extracted.
  EXPECT_FALSE(fs::exists(selfupdate_staging_dir(layout())));
  EXPECT_FALSE(fs::exists(generation()));
  EXPECT_FALSE(pointer_written());
}

TEST_F(MacosSeedTest, AGenerationAlreadyPlacedIsVerifiedWhereItLiesAndTheArchiveIgnored) {
  ASSERT_TRUE(install(payload.gz));
  // As if the pointer write of the first start had failed.
  fs::remove(layout().data_root / pointer_file_name);
  // Succeeds although the archive is garbage, because the placed generation is verified where it
  // lies and the archive is never opened.
  auto again = install("not an archive at all");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->generation_dir, generation());
  EXPECT_TRUE(pointer_written());

  fs::remove(layout().data_root / pointer_file_name);
  // One planted file changes the inventory, so the placed generation no longer matches its
  // identity and no pointer is written.
  testing::write_bytes(generation() / macos_bundle_name / "Contents/extra", "planted");
  auto tampered = install(payload.gz);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().field("artifact"), "generation inventory identity");
  EXPECT_FALSE(pointer_written());
}

TEST_F(MacosSeedTest, SeedsFromTheBundleOnceAndThenReadsNothing) {
  const fs::path exe = tree / "Ostrel.app/Contents/MacOS/ostrel-launcher";
  const fs::path resources = tree / "Ostrel.app/Contents/Resources";
  fs::create_directories(exe.parent_path());
  fs::create_directories(resources);
  testing::write_bytes(exe, "mac build");
  testing::write_bytes(resources / "initial-generation.manifest.json", manifest);
  testing::write_bytes(resources / "initial-generation.manifest.json.sig",
                       key.sidecar(catalog::launcher_role, manifest));
  // Only the x86_64 archive is real, so success proves it was chosen over the generic one.
  testing::write_bytes(resources / "initial-generation-x86_64.app.tar.gz", payload.gz);
  testing::write_bytes(resources / "initial-generation.app.tar.gz", "another processor's");

  auto seeded = seed_first_install(layout(), OsName::macos, ArchName::x86_64, exe,
                                   production_seed_anchor(), false, testing::test_now);
  ASSERT_TRUE(seeded) << seeded.error().message();
  ASSERT_TRUE(*seeded);
  EXPECT_EQ(**seeded, (SeededGeneration{payload.identity, "1.2.3", generation()}));

  // With the pointer written, even a broken seed is not read.
  testing::write_bytes(resources / "initial-generation.manifest.json", "not json");
  EXPECT_EQ(seed_first_install(layout(), OsName::macos, ArchName::x86_64, exe,
                               production_seed_anchor(), false, testing::test_now),
            std::nullopt);
  // On a fresh root the same broken manifest is read and refused at parsing.
  const auto fresh = SelfUpdateLayout::of_data_root(tree / "fresh");
  EXPECT_EQ(
      seed_first_install(fresh, OsName::macos, ArchName::x86_64, exe, production_seed_anchor(),
                         false, testing::test_now)
          .error(),
      CoreError::invalid_argument("apply_self_update", "seed manifest does not parse; refusing"));
  // Outside a bundle, no seed.
  EXPECT_EQ(seed_first_install(fresh, OsName::macos, std::nullopt, tree / "bin/ostrel-launcher",
                               production_seed_anchor(), false, testing::test_now),
            std::nullopt);
}

// Only absolute paths under /tmp whose first component starts with ".mount_" and that continue
// below it give a result, which is the remainder after that component; an empty suffix after the
// prefix is accepted.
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
  // recover takes the held owner lock, so the test must acquire it first.
  auto held = owner::OwnerLock::acquire_once(layout.data_root);
  ASSERT_TRUE(held);
  auto services = first_start_services();
  // Without a journal or a pointer there is nothing to verify, so recovery demands installer
  // repair.
  EXPECT_EQ(services->recover(layout, *held, {}).error(),
            CoreError::invalid_argument("apply_self_update",
                                        "no installed generation pointer; installer repair is "
                                        "required"));
  const fs::path g = tree / "gen";
  const std::string identity =
      write_linux_generation(g, {{"ostrel-launcher.AppImage", "e"}}, "0.1.29");
  // Writes a pointer with no previous generation, naming the generation just written.
  ASSERT_TRUE(write_pointer_phases(layout, {g.string(), identity}, std::nullopt));
  auto selected = services->recover(layout, *held, {});
  ASSERT_TRUE(selected) << selected.error().message();
  // With no journal, the active generation is verified and selected, and its version is reported
  // as the text.
  EXPECT_EQ(selected->kind, RecoveryOutcome::Kind::active_selected);
  EXPECT_EQ(selected->text, "0.1.29");
  EXPECT_EQ(services->generation_entry_point(g), g / "ostrel-launcher.AppImage");
  EXPECT_TRUE(services->validate_installed_generation(g.string()));

  // Changing the AppImage after the pointer was written makes the active generation fail
  // verification.
  testing::write_bytes(g / "ostrel-launcher.AppImage", "changed");
  EXPECT_EQ(services->recover(layout, *held, {}).error(),
            CoreError::invalid_argument("apply_self_update",
                                        "active generation fails verification; installer repair "
                                        "is required"));
  // A journal that does not read, without recovery metadata: nothing verified to go back to.
  testing::write_bytes(layout.data_root / "self-update-journal.json", "{}");
  // A journal that does not read is an outcome, not an error: repair_required with 0 in its
  // numeric field, because no recovery metadata names a verified generation.
  auto corrupt = services->recover(layout, *held, {});
  ASSERT_TRUE(corrupt) << corrupt.error().message();
  EXPECT_EQ(*corrupt, (RecoveryOutcome{RecoveryOutcome::Kind::repair_required, 0,
                                       "self-update journal is corrupt and no usable recovery "
                                       "metadata exists; installer repair is required"}));
}

}  // namespace
}  // namespace launcher::selfupdate
