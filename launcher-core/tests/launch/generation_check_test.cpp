// Hostile generations against the closed-world check, on real files and real JARs.
#include "launch/generation_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "crypto/sha256.hpp"
#include "support/file_bytes.hpp"
#include "support/patch_writer.hpp"
#include "support/temp_tree.hpp"

namespace launcher::launch {
namespace {

namespace fs = std::filesystem;
using launcher::testing::TempTree;

// Every check uses this operation name, so the errors built by mismatch() carry the same operation
// field as the real ones.
constexpr std::string_view check_op = "op-gen";

// make_jar produces a real zip archive, so the check parses these JARs the same way it would parse
// downloaded ones.
void write_test_jar(const fs::path& path, const std::vector<testing::JarEntry>& entries) {
  const auto bytes = testing::make_jar(entries);
  testing::write_bytes(path, std::string(bytes.begin(), bytes.end()));
}

// A generation of a main JAR whose manifest names its dependency, the dependency, and a data
// file; the bundle lists exactly them with their real sizes and digests.
class GenerationCheckTest : public ::testing::Test {
 protected:
  // The baseline passes check(): client.jar's manifest (CRLF line ends) names lib/dep.jar in
  // Class-Path, and relist() records all three files with their real digests. Each test then
  // breaks exactly one thing.
  void SetUp() override {
    tree_.dir("gen");
    tree_.dir("gen/lib");
    tree_.dir("gen/assets");
    main_jar("Manifest-Version: 1.0\r\nClass-Path: lib/dep.jar\r\n");
    write_test_jar(gen() / "lib/dep.jar", {{"a/B.class", "cafe"}});
    tree_.file("gen/assets/a.txt", "asset bytes");
    relist();
  }

  fs::path gen() const { return tree_ / "gen"; }

  // Rewriting the main JAR changes its size and digest, so callers must call relist() afterwards
  // or the digest mismatch would hide the fault under test.
  void main_jar(const std::string& manifest) {
    write_test_jar(gen() / "client.jar",
                   {{"META-INF/MANIFEST.MF", manifest}, {"net/Main.class", "x"}});
  }

  // The bundle lists the files now on disk, in this order.
  void relist() {
    // Taken from the same contract that check() passes, so the entry-point comparison passes
    // unless a test changes it.
    bundle_.main_class = ClientContract::ostrel().main_class;
    bundle_.artifacts.clear();
    // Clearing first lets relist() run repeatedly without duplicating entries; the URL is
    // arbitrary because the check reads only the files on disk.
    for (const char* name : {"client.jar", "lib/dep.jar", "assets/a.txt"}) {
      const std::string bytes = testing::read_bytes(gen() / name);
      bundle_.artifacts.push_back(ArtifactEntry{name, "https://x.example/" + std::string(name),
                                                crypto::sha256_hex(bytes), bytes.size(), false});
    }
  }

  std::expected<void, CoreError> check() const {
    return verify_generation_files(bundle_, ClientContract::ostrel(), gen(), check_op);
  }

  // Rebuilds the expected text the check reports for a listed file, e.g. "size=11/sha256=<hex>"
  // for assets/a.txt, whose "asset bytes" is 11 bytes. An unlisted name gives an empty string.
  std::string expected_of(std::string_view name) const {
    for (const auto& a : bundle_.artifacts) {
      if (a.name == name) return "size=" + std::to_string(a.size) + "/sha256=" + a.sha256;
    }
    return {};
  }

  // EXPECT_EQ compares whole errors, so the operation, artifact, expected and found fields must
  // all match.
  static CoreError mismatch(std::string artifact, std::string expected, std::string found) {
    return CoreError::verification_mismatch(std::string(check_op), std::move(artifact),
                                            std::move(expected), std::move(found));
  }

  TempTree tree_;
  VerifiedLaunchBundle bundle_;
};

// An empty directory is not an unlisted entry and does not fail the check.
TEST_F(GenerationCheckTest, AcceptsExactlyTheListedFilesAndEmptyDirectories) {
  tree_.dir("gen/empty");
  EXPECT_TRUE(check());
}

// Each intruder is removed before the next is added, so each assertion sees one fault; the final
// check proves the tree passes again. Hidden dot-files are not skipped, a symlink is refused even
// when its target is listed, and names are relative to the generation root.
TEST_F(GenerationCheckTest, RefusesAnythingBesideTheListedFiles) {
  tree_.file("gen/assets/.hidden", "x");
  EXPECT_EQ(check().error(), mismatch("assets/.hidden", "authorized inventory entry",
                                      "unlisted file in generation"));
  fs::remove(gen() / "assets/.hidden");

  tree_.link("gen/assets/l", "a.txt");
  EXPECT_EQ(check().error(),
            mismatch("assets/l", "listed authorized artifact", "symlink in generation"));
  fs::remove(gen() / "assets/l");

  tree_.fifo("gen/lib/p");
  EXPECT_EQ(check().error(),
            mismatch("lib/p", "listed authorized artifact", "not a plain regular file"));
  fs::remove(gen() / "lib/p");
  EXPECT_TRUE(check());
}

// A listed name that is a symlink to a byte-identical copy is still refused, and the expected
// field keeps the listed size and digest.
TEST_F(GenerationCheckTest, RefusesAListedFileThatIsALinkOrChanged) {
  const std::string expected = expected_of("assets/a.txt");
  fs::rename(gen() / "assets/a.txt", tree_ / "copy.txt");
  tree_.link("gen/assets/a.txt", (tree_ / "copy.txt").string());
  EXPECT_EQ(check().error(), mismatch("assets/a.txt", expected, "not a plain regular file"));

  fs::remove(gen() / "assets/a.txt");
  // "asset bytez" has the same 11 bytes as the original, so only the digest differs and the found
  // field reports the actual size and digest.
  tree_.file("gen/assets/a.txt", "asset bytez");
  EXPECT_EQ(check().error(), mismatch("assets/a.txt", expected,
                                      "size=11/sha256=" + crypto::sha256_hex("asset bytez")));
}

// The generation directory does not exist: if any file were read first, an I/O error would appear
// instead of this conflict.
TEST_F(GenerationCheckTest, TheEntryPointIsComparedBeforeAnyFileIsRead) {
  bundle_.main_class = "net.other.Main";
  EXPECT_EQ(verify_generation_files(bundle_, ClientContract::ostrel(), tree_ / "missing", check_op)
                .error(),
            CoreError::conflict("manifest entry point 'net.other.Main' disagrees with the client "
                                "contract 'net.runelite.client.RuneLite'; refusing launch"));
}

// Header names match in any case and in any manifest section, and entries are compared as listed
// names, not resolved against the referring JAR's directory. In the folded case "lib/dep.j" and "
// ar" join into "lib/dep.jar", leaving file:/etc/x.jar as an unlisted second entry.
TEST_F(GenerationCheckTest, ClassPathEntriesMustBeListedNamesAsWritten) {
  const std::string confined = "Class-Path entries confined to authorized artifacts";
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"Class-Path: ../outside.jar\n", "unlisted Class-Path entry '../outside.jar'"},
      // Relative to the referring JAR's directory is not how the names are listed.
      {"Class-Path: lib/dep.jar\nName: x\nclass-path: dep.jar\n",
       "unlisted Class-Path entry 'dep.jar'"},
      {"Class-Path: lib/dep.j\n ar file:/etc/x.jar\n",
       "unlisted Class-Path entry 'file:/etc/x.jar'"},
  };
  for (const auto& [manifest, found] : escapes) {
    main_jar(manifest);
    // Each manifest changes client.jar's digest, so the bundle is rebuilt before every check.
    relist();
    EXPECT_EQ(check().error(), mismatch("client.jar", confined, found)) << manifest;
  }
  // A name and colon apart is no Class-Path header; a folded value is joined first.
  main_jar("Class-Path : ../x.jar\nClass-Path: lib/dep.j\n ar\n");
  relist();
  EXPECT_TRUE(check());

  // A line starting with a space continues the previous header, so as the first line it makes the
  // manifest malformed.
  main_jar(" leading continuation\n");
  relist();
  EXPECT_EQ(check().error(),
            mismatch("client.jar", "well-formed jar manifest", "continuation before any header"));

  // The 0xff byte is not valid UTF-8; this is refused as unreadable before any header is parsed,
  // hence the different expected field.
  main_jar("Class-Path: \xff\n");
  relist();
  EXPECT_EQ(check().error(),
            mismatch("client.jar", "readable jar manifest", "manifest is not UTF-8 text"));
}

// A client.jar with no manifest passes. DEP.JAR is parsed as a JAR despite its upper-case suffix,
// while b.jar.bak is not, since the check passes once DEP.JAR is gone.
TEST_F(GenerationCheckTest, JarsWithoutManifestPassAndNonZipJarsAreRefused) {
  write_test_jar(gen() / "client.jar", {{"net/Main.class", "x"}});
  tree_.file("gen/lib/DEP.JAR", "not a zip");
  tree_.file("gen/assets/b.jar.bak", "not a zip either");
  relist();
  // The extra files are listed with their real digests, so the only fault left is the zip parse.
  for (const char* name : {"lib/DEP.JAR", "assets/b.jar.bak"}) {
    const std::string bytes = testing::read_bytes(gen() / name);
    bundle_.artifacts.push_back(
        ArtifactEntry{name, "u", crypto::sha256_hex(bytes), bytes.size(), false});
  }
  EXPECT_EQ(check().error(), mismatch("lib/DEP.JAR", "parseable jar", "not a zip archive"));
  fs::remove(gen() / "lib/DEP.JAR");
  // Removing the file from disk and the bundle together keeps the closed world intact.
  std::erase_if(bundle_.artifacts, [](const auto& a) { return a.name == "lib/DEP.JAR"; });
  EXPECT_TRUE(check());
}

// All generation_file_limit files are authorized, and so is the extra one, so the refusal proves
// the bound applies even to listed files. Fields 2 and 3 hold the expected and found texts.
TEST(GenerationFileCountTest, TenThousandFilesPassAndOneMoreIsRefused) {
  TempTree tree;
  tree.dir("gen");
  AuthorizedSet authorized;
  for (std::size_t i = 0; i < generation_file_limit; ++i) {
    const std::string name = "f" + std::to_string(i);
    std::ofstream(tree / ("gen/" + name)).put('x');
    authorized.insert(name);
  }
  EXPECT_TRUE(verify_closed_world(tree / "gen", authorized, "op"));
  std::ofstream(tree / "gen/one-more").put('x');
  authorized.insert("one-more");
  auto refused = verify_closed_world(tree / "gen", authorized, "op");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fields()[2], "generation within the file-count bound");
  EXPECT_EQ(refused.error().fields()[3], "generation exceeds the file-count bound");
}

}  // namespace
}  // namespace launcher::launch
