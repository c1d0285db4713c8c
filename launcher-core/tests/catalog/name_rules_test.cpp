// Key ids, digests, hex material, file names and runtime descriptors.

#include <gtest/gtest.h>

#include "catalog/file_names.hpp"
#include "catalog/runtime_checks.hpp"
#include "catalog/syntax.hpp"

namespace launcher::catalog {
namespace {

// Tests the catalog's name and syntax validators by comparing each result with an expected string:
// outcome flattens a Check into "ok" or "reason: message", and the file-name table compares only
// the error's second text. Key ids, digests and hex fields are probed at their length bounds and
// character sets. File names run through the artifact rules and the runtime rules side by side,
// which shows where the two grammars differ. Runtime versions and inventories are checked for
// format, per-OS required files, case-folded duplicates and ancestor collisions.
std::string outcome(const Check& r) {
  if (r) return "ok";
  return std::string(r.error().reason()) + ": " + r.error().message();
}

TEST(SyntaxTest, KeyIdsDigestsAndHex) {
  // 128 characters is the top of the 1..128 range and passes, while 129 and the empty string fall
  // just outside it on either side.
  EXPECT_EQ(outcome(check_key_id(std::string(128, 'a'))), "ok");
  EXPECT_EQ(outcome(check_key_id(std::string(129, 'a'))),
            "malformed: malformed document: key_id must be 1..128 characters");
  EXPECT_EQ(outcome(check_key_id("")),
            "malformed: malformed document: key_id must be 1..128 characters");
  EXPECT_EQ(outcome(check_key_id("a/b")),
            "malformed: malformed document: key_id uses characters outside [A-Za-z0-9._+-]");
  // Mixed case, dot, underscore, plus and minus are all inside the allowed set, whereas the slash
  // above is not.
  EXPECT_EQ(outcome(check_key_id("Root.key_1+x-Y")), "ok");

  // Digest syntax requires exactly 64 lowercase hex characters, so uppercase, one character short,
  // or a non-hex 'g' each fail.
  EXPECT_TRUE(is_digest_syntax(std::string(64, 'a')));
  EXPECT_FALSE(is_digest_syntax(std::string(64, 'A')));
  EXPECT_FALSE(is_digest_syntax(std::string(63, 'a')));
  EXPECT_FALSE(is_digest_syntax(std::string(63, 'a') + "g"));
  // check_digest puts the caller's field name in its message so the failing sha256 field can be
  // told apart.
  EXPECT_EQ(outcome(check_digest("f.sha256", "x")),
            "bad-digest-syntax: field 'f.sha256' is not 64 lowercase hex characters");

  // 64 hex zeros decode to the requested 32 bytes, and the message words the requirement as 64
  // characters for that byte count; 63, 66 and mixed-case inputs all fail with the same sidecar
  // message.
  EXPECT_EQ(decode_hex_field("public key", std::string(64, '0'), 32)->size(), 32u);
  for (const auto& bad : {std::string(63, 'a'), std::string(66, 'a'), std::string(63, 'a') + "A"}) {
    auto r = decode_hex_field("public key", bad, 32);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "bad sidecar: sidecar field 'public key' is not 64 lowercase hex characters");
  }
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Uppercase "Live" breaks the safe-ID grammar, and the error names the field passed in.
  EXPECT_EQ(outcome(check_safe_id("game", "Live")),
            "bad-safe-id: field 'game' violates the safe-ID grammar");
}

TEST(FileNameTest, ArtifactAndRuntimeNames) {
  // One row per name: artifact and runtime hold the second text each validator is expected to
  // report, or "ok" on success.
  struct Case {
    std::string name;
    std::string_view artifact;
    std::string_view runtime;
  };
  const std::string ok = "ok";
  // The long path is 4 + 128 + 128 + 128 + 120 bytes plus four slashes, exactly 512, and passes,
  // while 513 bytes fails. A 129-byte segment fails only the runtime 128-byte segment limit by
  // size; the artifact grammar rejects it as a whole. Trailing dots or spaces, spaces and
  // non-ASCII bytes fail the artifact grammar, but the runtime rules accept spaces and non-ASCII
  // bytes and have their own trailing message. Device names match in any case, with an extension
  // and in any segment, but console, com10, lpt0 and x.con pass.
  const Case cases[] = {
      {"bin/java", "ok", "ok"},
      {"client-1.2.3.jar", "ok", "ok"},
      {std::string(4, 'a') + "/" + std::string(128, 'b') + "/" + std::string(128, 'c') + "/" +
           std::string(128, 'd') + "/" + std::string(120, 'e'),
       "ok", "ok"},
      {std::string(513, 'a'), "artifact name exceeds 512 bytes",
       "runtime file name exceeds 512 bytes"},
      {"", "empty artifact name", "empty runtime file name"},
      {std::string("a\0b", 3), "artifact name contains NUL", "runtime file name contains NUL"},
      {"a\\b", "artifact name contains backslash", "runtime file name contains backslash"},
      {"/abs", "artifact name is absolute", "runtime file name is absolute"},
      {"C:x", "artifact name carries a drive prefix", "runtime file name carries a drive prefix"},
      {"a/./b", "artifact name escapes its scope", "runtime file name escapes its scope"},
      {"a/../b", "artifact name escapes its scope", "runtime file name escapes its scope"},
      {"a//b", "artifact name has an empty segment", "runtime file name has an empty segment"},
      {"a/", "artifact name has an empty segment", "runtime file name has an empty segment"},
      {"x/C:y", "artifact name contains a colon (ADS/drive)",
       "runtime file segment contains a colon"},
      {"ab:c", "artifact name contains a colon (ADS/drive)",
       "runtime file segment contains a colon"},
      {std::string(129, 'a'), "artifact name segment is outside the portable ASCII grammar",
       "runtime file segment exceeds 128 bytes"},
      {"a b", "artifact name segment is outside the portable ASCII grammar", "ok"},
      {"caf\xC3\xA9", "artifact name segment is outside the portable ASCII grammar", "ok"},
      {"readme.", "artifact name segment is outside the portable ASCII grammar",
       "runtime file segment has a hostile trailing dot/space"},
      {"readme ", "artifact name segment is outside the portable ASCII grammar",
       "runtime file segment has a hostile trailing dot/space"},
      {"con", "artifact name uses a device name", "runtime file name uses a device name"},
      {"CON.jar", "artifact name uses a device name", "runtime file name uses a device name"},
      {"lib/com1.dll", "artifact name uses a device name", "runtime file name uses a device name"},
      {"aux .txt", "artifact name segment is outside the portable ASCII grammar",
       "runtime file name uses a device name"},
      {"console", "ok", "ok"},
      {"com10", "ok", "ok"},
      {"lpt0", "ok", "ok"},
      {"x.con", "ok", "ok"},
  };
  // Only the second text is compared, so each failure's reason code and first text go unchecked
  // here.
  const auto reason = [](const Check& r) {
    return r ? std::string("ok") : r.error().second_text();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason(validate_artifact_name(c.name)), c.artifact) << c.name;
    EXPECT_EQ(reason(validate_runtime_file_name(c.name)), c.runtime) << c.name;
  }
  // COM followed by a two-byte non-ASCII suffix is still a device stem, whereas the empty stem and
  // CONIN$ are not.
  EXPECT_TRUE(is_windows_device_stem("COM\xC2\xB9"));
  EXPECT_FALSE(is_windows_device_stem(""));
  EXPECT_FALSE(is_windows_device_stem("CONIN$"));

  // A name that is also the directory of another entry collides with it.
  EXPECT_EQ(outcome(check_ancestor_collisions({"lib", "lib/a.jar"})),
            "ancestor-collision: artifact collides with an ancestor path");
  // Collisions are found across case ("lib" against "Lib/a.jar") and regardless of list order;
  // first_text holds the ancestor and second_text the descendant.
  auto collision = check_ancestor_collisions({"x/a.jar", "Lib/a.jar", "lib"});
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error().first_text(), "lib");
  EXPECT_EQ(collision.error().second_text(), "Lib/a.jar");
  // A shared prefix without a slash boundary is no collision, and a repeated "lib" is not reported
  // by this check.
  EXPECT_EQ(outcome(check_ancestor_collisions({"lib", "library/a.jar", "lib"})), "ok");
}

TEST(RuntimeChecksTest, VersionsAndInventories) {
  // A build suffix after '+' is dropped from the canonical form, while leading zeros are kept as
  // written.
  EXPECT_EQ(*canonical_runtime_version("17.0.12"), "17.0.12");
  EXPECT_EQ(*canonical_runtime_version("17.0.12+7"), "17.0.12");
  EXPECT_EQ(*canonical_runtime_version("017.00.1"), "017.00.1");
  // These fail on too few or too many fields, a non-numeric or empty field, and an empty, repeated
  // or non-numeric build.
  for (const char* bad :
       {"17", "17.0", "17.0.12.1", "17.0.x", "17..1", "17.0.12+", "17.0.12+7+1", "17.0.12+b7"}) {
    EXPECT_EQ(canonical_runtime_version(bad).error().message(),
              "malformed document: runtime version must match MAJOR.MINOR.PATCH[+BUILD] with "
              "numeric fields")
        << bad;
  }
  // 65 characters break the 1..64 length bound, which has its own message instead of the format
  // message.
  EXPECT_EQ(canonical_runtime_version(std::string(65, '1')).error().message(),
            "malformed document: runtime version must be 1..64 characters");

  const auto d = std::string(64, 'a');
  const std::vector<RuntimeFile> unix_files = {{"bin/java", d, 1}, {"release", d, 0}};
  EXPECT_TRUE(validate_runtime_inventory(OsName::linux, unix_files));
  // On macos the required files are found even when written in another case.
  EXPECT_TRUE(validate_runtime_inventory(OsName::macos, {{"BIN/JAVA", d, 1}, {"Release", d, 1}}));
  // The same inventory that satisfies linux lacks the file required for windows.
  EXPECT_EQ(outcome(validate_runtime_inventory(OsName::windows, unix_files)),
            "malformed: malformed document: runtime inventory lacks required file for windows");
  EXPECT_EQ(outcome(validate_runtime_inventory(OsName::linux, {})),
            "malformed: malformed document: runtime inventory must contain at least one file");
  // Names differing only in case count as duplicates even on linux.
  EXPECT_EQ(validate_runtime_inventory(OsName::linux, {{"lib/a", d, 1}, {"LIB/A", d, 1}})
                .error()
                .reason(),
            "duplicate-artifact");
  EXPECT_EQ(
      validate_runtime_inventory(OsName::linux, {{"lib", d, 1}, {"lib/x", d, 1}}).error().reason(),
      "ancestor-collision");
  // Digest errors name the entry by its index in the file list, here files[1].
  EXPECT_EQ(
      outcome(validate_runtime_inventory(OsName::linux,
                                         {{"bin/java", d, 1}, {"release", "A" + d.substr(1), 1}})),
      "bad-digest-syntax: field 'runtime.files[1].sha256' is not 64 lowercase hex characters");
}

}  // namespace
}  // namespace launcher::catalog
