/*
 * Tests the checks a self-update makes on a launcher generation: the canonical build identity of a
 * file inventory, recomputing it from a directory for each operating system, verifying the receipt
 * with checks that fail in a fixed order, sealing files read-only, and finding the entry point.
 * Every test builds its files inside a TempTree. LinuxGeneration is the shared fixture. It writes
 * files, hashes the same entries with canonical_build_identity and writes a receipt carrying that
 * identity. verify_generation and validate_installed_generation then read the receipt back and
 * compare it with the directory.
 */
#include "selfupdate/generation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "selfupdate/build_identity.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;
using catalog::ArchName;
using catalog::OsName;
using testing::TempTree;
using testing::write_bytes;

// The expected digests are fixed literals rather than values produced by the code under test, so
// any change to the canonical text or its hashing shows up here.
TEST(BuildIdentityTest, CanonicalTextMatchesDigestsComputedApart) {
  EXPECT_EQ(canonical_build_identity({{"a.txt", "abc"}}),
            "a753b67c2b5c618c87fb544fcca325ccc77777132626e3f3214223c23123ac69");
  // Byte order: upper case first, "." before "/"; an empty file is "0" and the empty digest.
  const std::string ordered = "430b8ca5cddd4cde5e9ce814f785bc641c869fb3ebabd507eb297edc46b73861";
  // The same three entries in two input orders give one identity, so canonical_build_identity
  // sorts by path itself and callers need not pre-sort.
  EXPECT_EQ(canonical_build_identity({{"a/b", "xy"}, {"a.txt", "abc"}, {"B.txt", ""}}), ordered);
  EXPECT_EQ(canonical_build_identity({{"B.txt", ""}, {"a/b", "xy"}, {"a.txt", "abc"}}), ordered);
  // Changing a single content byte changes the identity.
  EXPECT_NE(canonical_build_identity({{"a.txt", "abd"}}),
            canonical_build_identity({{"a.txt", "abc"}}));
}

// The sizes are exactly 65,536 bytes, one byte past it, and a much larger file, so a reader that
// mishandles a chunk boundary would disagree with the in-memory hash of the same bytes.
TEST(BuildIdentityTest, RecomputedFilesOfManyChunksHashAsTheirWholeBytes) {
  TempTree tree;
  // Bytes cycle through 0 to 250 rather than repeating one value, so bytes read out of place
  // change the digest.
  std::string over(65'537, '\0');
  for (std::size_t i = 0; i < over.size(); ++i) over[i] = static_cast<char>(i % 251);
  const std::vector<InventoryEntry> files = {{"big/one-chunk.bin", std::string(65'536, 'a')},
                                             {"big/over.bin", over},
                                             {"big/three.bin", std::string(200'000, 'z')},
                                             {"empty", ""}};
  // gen/big must exist before its files are written, and the empty file checks that a zero-length
  // entry is still inventoried.
  tree.dir("gen");
  tree.dir("gen/big");
  for (const auto& file : files) tree.file("gen/" + file.relative_path, file.bytes);

  const std::string expected = "ad5da93e40c2ae2fd3bcca3f7b49f7959dec3b278ccc644e13578809f1fe9708";
  EXPECT_EQ(canonical_build_identity(files), expected);
  // Recomputing from disk must equal hashing the same entries in memory.
  EXPECT_EQ(recompute_build_identity(tree / "gen", OsName::linux), expected);
}

// A digest must be exactly 64 characters of lowercase hex. nonce_matches needs equal length and
// equal bytes, and two empty strings match.
TEST(BuildIdentityTest, DigestPredicates) {
  EXPECT_TRUE(is_lower_hex_digest(std::string(64, 'f')));
  EXPECT_FALSE(is_lower_hex_digest(std::string(64, 'F')));
  EXPECT_FALSE(is_lower_hex_digest(std::string(65, 'a')));
  EXPECT_FALSE(is_lower_hex_digest(std::string(63, 'a') + "g"));
  EXPECT_TRUE(nonce_matches("", ""));
  EXPECT_FALSE(nonce_matches("ab", "abc"));
  EXPECT_FALSE(nonce_matches("abd", "abc"));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A Linux generation: its entry, a hidden file, a nested file named like the receipt, a fifo.
struct LinuxGeneration {
  TempTree tree;
  // dir is initialised from tree, so tree must stay declared before it.
  fs::path dir = tree / "gen";
  std::string identity;

  // The expected identity lists three regular files and no fifo, so recomputation passes over the
  // fifo without failing. lib/build-identity.json is counted because only the top-level receipt is
  // left out.
  LinuxGeneration() {
    tree.dir("gen");
    tree.dir("gen/lib");
    tree.file("gen/ostrel-launcher.AppImage", "#!entry");
    tree.file("gen/.hidden", "h");
    tree.file("gen/lib/build-identity.json", "nested");
    tree.fifo("gen/lib/pipe");
    identity = canonical_build_identity({{"ostrel-launcher.AppImage", "#!entry"},
                                         {".hidden", "h"},
                                         {"lib/build-identity.json", "nested"}});
    // This writes a receipt that matches the directory; the spoiling cases later overwrite it.
    receipt("0.1.28", "ostrel-launcher-v1", "linux", "x86_64", identity);
  }
  // Keys are in a different order from the fixture header's and include an unknown one, yet a good
  // generation verifies, so the receipt reader accepts any key order and extra keys.
  void receipt(std::string_view version, std::string_view target, std::string_view os,
               std::string_view arch, std::string_view id) const {
    write_bytes(dir / "build-identity.json",
                fmt::format(R"({{"build_identity":"{}","arch":"{}","os":"{}","target":"{}",)"
                            R"("version":"{}","unknown":1}})",
                            id, arch, os, target, version));
  }
};

TEST(GenerationVerifyTest, RecomputesTheInventoryWithoutTheTopReceipt) {
  LinuxGeneration g;
  // Linux and Windows both inventory the whole directory apart from the top receipt, so both give
  // the same identity.
  EXPECT_EQ(recompute_build_identity(g.dir, OsName::linux), g.identity);
  EXPECT_EQ(recompute_build_identity(g.dir, OsName::windows), g.identity);
  ::chmod((g.dir / ".hidden").c_str(), 0600);
  EXPECT_EQ(recompute_build_identity(g.dir, OsName::linux), g.identity) << "modes do not count";

  // A macOS generation inventories only the app bundle, and without the bundle the result is an
  // invalid argument naming the directory.
  auto mac = recompute_build_identity(g.dir, OsName::macos);
  ASSERT_FALSE(mac.has_value());
  EXPECT_EQ(mac.error(), CoreError::invalid_argument("apply_self_update",
                                                     "macOS generation is missing Ostrel Games "
                                                     "Launcher.app at " +
                                                         g.dir.string()));
  g.tree.dir("gen/Ostrel Games Launcher.app");
  g.tree.file("gen/Ostrel Games Launcher.app/x", "1");
  // Paths are taken relative to the bundle, so gen/Ostrel Games Launcher.app/x hashes as "x".
  EXPECT_EQ(recompute_build_identity(g.dir, OsName::macos), canonical_build_identity({{"x", "1"}}))
      << "the receipt beside the bundle is outside the inventory";
  // A symbolic link inside the inventory fails recomputation and names the link's path.
  g.tree.link("gen/Ostrel Games Launcher.app/l", "x");
  auto linked = recompute_build_identity(g.dir, OsName::macos);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().field("message"),
            "generation contains a link at " + (g.dir / "Ostrel Games Launcher.app/l").string());

  // A directory holding only the top receipt has an empty inventory, which is refused.
  TempTree empty;
  empty.file("build-identity.json", "{}");
  EXPECT_EQ(recompute_build_identity(empty.path(), OsName::linux).error(),
            CoreError::invalid_argument(
                "apply_self_update", "generation inventory is empty at " + empty.path().string()));
}

// Each case spoils a fresh generation so that it passes every check listed before it, so the order
// of the cases is the order in which verify_generation runs its checks.
TEST(GenerationVerifyTest, ChecksRunInOrderAndNameTheFailedOne) {
  const std::string other(64, 'e');
  struct Case {
    std::string name;
    std::function<void(LinuxGeneration&)> spoil;
    OsName os;
    ArchName arch;
    std::string artifact, expected, found;  // artifact "@receipt" is the receipt's path
  };
  // The "platform" case asks for macOS, and its receipt says macos, but the architectures differ;
  // the expected and found values give os/arch as one string.
  const Case cases[] = {
      {"missing", [](auto& g) { fs::remove(g.dir / "build-identity.json"); }, OsName::linux,
       ArchName::x86_64, "@receipt", "readable generation receipt", "missing"},
      {"malformed", [](auto& g) { write_bytes(g.dir / "build-identity.json", "{\"version\":"); },
       OsName::linux, ArchName::x86_64, "@receipt", "parseable generation receipt", "malformed"},
      {"target",
       [](auto& g) { g.receipt("0.1.28", "ostrel-manifest-v1", "linux", "x86_64", g.identity); },
       OsName::linux, ArchName::x86_64, "generation receipt target", "ostrel-launcher-v1",
       "ostrel-manifest-v1"},
      {"platform",
       [](auto& g) { g.receipt("0.1.28", "ostrel-launcher-v1", "macos", "aarch64", g.identity); },
       OsName::macos, ArchName::x86_64, "generation receipt platform", "macos/x86_64",
       "macos/aarch64"},
      {"version",
       [](auto& g) { g.receipt("0.1.27", "ostrel-launcher-v1", "linux", "x86_64", g.identity); },
       OsName::linux, ArchName::x86_64, "generation receipt version", "0.1.28", "0.1.27"},
      {"identity",
       [&](auto& g) { g.receipt("0.1.28", "ostrel-launcher-v1", "linux", "x86_64", other); },
       OsName::linux, ArchName::x86_64, "generation receipt build identity", "@identity", other},
      {"altered", [](auto& g) { write_bytes(g.dir / ".hidden", "H"); }, OsName::linux,
       ArchName::x86_64, "generation inventory identity", "@identity", "@recomputed"},
  };
  for (const auto& c : cases) {
    LinuxGeneration g;
    c.spoil(g);
    auto result = verify_generation(g.dir, c.os, c.arch, "0.1.28", g.identity);
    ASSERT_FALSE(result.has_value()) << c.name;
    const std::string receipt = (g.dir / "build-identity.json").string();
    // fill swaps each placeholder for its value in this run's generation: the receipt path, the
    // fixture identity, or the identity recomputed after the spoil.
    auto fill = [&](const std::string& text) {
      if (text == "@receipt") return receipt;
      if (text == "@identity") return g.identity;
      // For "altered", the found value is the identity of the changed files on disk.
      if (text == "@recomputed") return *recompute_build_identity(g.dir, OsName::linux);
      return text;
    };
    EXPECT_EQ(result.error(), CoreError::verification_mismatch("self-update", fill(c.artifact),
                                                               fill(c.expected), fill(c.found)))
        << c.name;
  }

  // A sound generation verifies and returns the version from its receipt.
  LinuxGeneration good;
  EXPECT_EQ(verify_generation(good.dir, OsName::linux, ArchName::x86_64, "0.1.28", good.identity),
            "0.1.28");
  // Passing nullopt skips the version check. A given version must equal the receipt's, and the
  // artifact in the error is the receipt path.
  EXPECT_EQ(validate_installed_generation(good.dir.string(), OsName::linux, ArchName::x86_64,
                                          std::nullopt, good.identity),
            "0.1.28");
  EXPECT_EQ(validate_installed_generation(good.dir.string(), OsName::linux, ArchName::x86_64,
                                          "0.2.0", good.identity)
                .error(),
            CoreError::verification_mismatch(
                "self-update", good.dir.string() + "/build-identity.json", "0.2.0", "0.1.28"));
  // A missing generation directory is an invalid argument, not an Io error.
  EXPECT_EQ(validate_installed_generation((good.tree / "nowhere").string(), OsName::linux,
                                          ArchName::x86_64, std::nullopt, good.identity)
                .error(),
            CoreError::invalid_argument("apply_self_update", "installed generation is missing at " +
                                                                 (good.tree / "nowhere").string()));
  // A receipt that is valid JSON but not an object is reported by read_receipt_version with kind
  // Io.
  write_bytes(good.dir / "build-identity.json", "[]");
  EXPECT_EQ(read_receipt_version(good.dir).error().kind(), CoreError::Kind::Io);
}

// Only regular files lose write bits, and special bits stay. Tool goes from 04755 to 04555 and
// data from 0644 to 0444, while the directory keeps 0755.
TEST(GenerationSealTest, ClearsWriteBitsOfFilesOnly) {
  TempTree tree;
  tree.dir("g");
  tree.dir("g/sub");
  tree.file("g/tool", "x");
  tree.file("g/sub/data", "y");
  ::chmod((tree / "g/tool").c_str(), 04755);
  ::chmod((tree / "g/sub/data").c_str(), 0644);
  ::chmod((tree / "g/sub").c_str(), 0755);
  ASSERT_TRUE(make_generation_read_only(tree / "g"));
  auto mode = [&](std::string_view rel) {
    struct stat status {};
    ::stat((tree / rel).c_str(), &status);
    // Masking with 07777 keeps the permission and special bits and drops the file type.
    return status.st_mode & 07777;
  };
  EXPECT_EQ(mode("g/tool"), 04555u);
  EXPECT_EQ(mode("g/sub/data"), 0444u);
  EXPECT_EQ(mode("g/sub"), 0755u);
}

// The macOS and Windows entry points are built from fixed paths and succeed even though g does not
// exist. Linux has to look for the AppImage, so a missing directory is an Io error.
TEST(GenerationEntryPointTest, PerOperatingSystem) {
  TempTree tree;
  EXPECT_EQ(generation_entry_point(tree / "g", OsName::macos),
            tree / "g/Ostrel Games Launcher.app/Contents/MacOS/ostrel-launcher");
  EXPECT_EQ(generation_entry_point(tree / "g", OsName::windows), tree / "g/ostrel-launcher.exe");
  EXPECT_EQ(generation_entry_point(tree / "g", OsName::linux).error().kind(), CoreError::Kind::Io);

  // Neither a directory ending in .AppImage nor a file ending in lower-case .appimage counts as
  // the outer AppImage.
  tree.dir("g");
  tree.dir("g/dir.AppImage");
  tree.file("g/other.appimage");
  EXPECT_EQ(generation_entry_point(tree / "g", OsName::linux).error(),
            CoreError::invalid_argument("apply_self_update",
                                        "Linux generation has no outer "
                                        "AppImage at " +
                                            (tree / "g").string()));
  tree.file("g/ostrel-launcher.AppImage");
  EXPECT_EQ(generation_entry_point(tree / "g", OsName::linux), tree / "g/ostrel-launcher.AppImage");
  // Two AppImages are ambiguous and refused, and the message gives their count.
  tree.file("g/second.AppImage");
  EXPECT_EQ(generation_entry_point(tree / "g", OsName::linux).error().field("message"),
            "Linux generation has 2 outer AppImages, expected exactly one");
}

}  // namespace
}  // namespace launcher::selfupdate
