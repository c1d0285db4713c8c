// The request check, the completion record's reader and writer, and the developer envelope.
#include "runtime/request.hpp"

#include <gtest/gtest.h>

#include "runtime/completion_record.hpp"
#include "runtime/dev_descriptor.hpp"

namespace launcher::runtime {
namespace {

// The digest is 64 copies of one character, enough for the hex-digest shape check; the name and
// the size vary per call.
catalog::RuntimeFile inventory_entry(std::string name, char digit = 'a', std::uint64_t size = 1) {
  return {std::move(name), std::string(64, digit), size};
}

// A request that passes every check, major 17 for ostrel; each case below changes one thing, or
// two to show which refusal comes first.
RuntimeRequest admissible_request() {
  RuntimeRequest request;
  request.game = "ostrel";
  request.descriptor.version = "17.0.9+7";
  request.descriptor.url = "https://objects.eu-west.storage.example/client.bava.example/jre.tgz";
  request.descriptor.sha256 = std::string(64, 'e');
  request.descriptor.size = 1000;
  request.descriptor.files = {inventory_entry("bin/java"), inventory_entry("release")};
  return request;
}

// Admission returns the version's major, reported as admitted N; a refusal must be InvalidArgument
// for resolve_runtime, and its message is returned.
std::string request_refusal(const RuntimeRequest& request) {
  auto checked = check_request(request);
  if (checked) return "admitted " + std::to_string(*checked);
  EXPECT_EQ(checked.error().kind(), CoreError::Kind::InvalidArgument);
  EXPECT_EQ(checked.error().field("command"), "resolve_runtime");
  return checked.error().field("message");
}

TEST(RuntimeRequestTest, RefusalsComeInTheirOrder) {
  const std::string shape =
      "runtime version must match MAJOR.MINOR.PATCH[+BUILD] with numeric fields";
  struct Case {
    const char* what;
    std::function<void(RuntimeRequest&)> change;
    std::string expected;
  };
  // The two-change cases fix the order: game before version, size before the file count, count
  // before the inventory rules. Game names match exactly, digests must be lowercase hex and the 1
  // GiB size limit is inclusive; leading zeros in the version are accepted, while a bare 17.0, an
  // empty or lettered build or a major over 32 bits are not.
  const std::vector<Case> cases = {
      {"valid", [](RuntimeRequest&) {}, "admitted 17"},
      {"game case", [](auto& r) { r.game = "Ostrel"; },
       "unknown game 'Ostrel': no runtime matrix row"},
      {"game blank", [](auto& r) { r.game = "ostrel "; },
       "unknown game 'ostrel ': no runtime matrix row"},
      {"game before version",
       [](auto& r) {
         r.game = "x";
         r.descriptor.version.clear();
       },
       "unknown game 'x': no runtime matrix row"},
      {"empty version", [](auto& r) { r.descriptor.version.clear(); },
       "runtime descriptor has an empty version"},
      {"empty url", [](auto& r) { r.descriptor.url.clear(); },
       "runtime descriptor has an empty url"},
      {"uppercase digest", [](auto& r) { r.descriptor.sha256 = std::string(64, 'E'); },
       "runtime descriptor sha256 is not a 64-char hex digest"},
      {"short digest", [](auto& r) { r.descriptor.sha256.pop_back(); },
       "runtime descriptor sha256 is not a 64-char hex digest"},
      {"zero size", [](auto& r) { r.descriptor.size = 0; },
       "runtime descriptor declares zero size"},
      {"size limit", [](auto& r) { r.descriptor.size = 1073741824; }, "admitted 17"},
      {"size over", [](auto& r) { r.descriptor.size = 1073741825; },
       "runtime archive size 1073741825 exceeds the 1073741824 byte limit"},
      {"size before files",
       [](auto& r) {
         r.descriptor.size = 2147483648;
         r.descriptor.files.resize(20000, inventory_entry("x"));
       },
       "runtime archive size 2147483648 exceeds the 1073741824 byte limit"},
      {"too many files", [](auto& r) { r.descriptor.files.resize(10001, inventory_entry("x")); },
       "runtime inventory exceeds the 10000 file limit"},
      {"empty inventory", [](auto& r) { r.descriptor.files.clear(); },
       "runtime inventory invalid:"},
      {"version 17.0", [](auto& r) { r.descriptor.version = "17.0"; }, shape},
      {"empty build", [](auto& r) { r.descriptor.version = "17.0.9+"; }, shape},
      {"letter build", [](auto& r) { r.descriptor.version = "17.0.9+b7"; }, shape},
      {"major over 32 bits", [](auto& r) { r.descriptor.version = "99999999999.0.0"; }, shape},
      {"leading zeros", [](auto& r) { r.descriptor.version = "017.0.1"; }, "admitted 17"},
      {"java 21 for bava",
       [](auto& r) {
         r.game = "bava";
         r.descriptor.version = "21.0.2";
         r.os = catalog::OsName::linux;
         r.arch = catalog::ArchName::aarch64;
       },
       "Java 21 for bava/linux/aarch64 is not in the supported matrix (Java 17 only)"},
  };
  for (const auto& c : cases) {
    RuntimeRequest request = admissible_request();
    c.change(request);
    const std::string got = request_refusal(request);
    // Only the expected prefix is compared, so the inventory refusal may carry its details after
    // the colon.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << ": " << got;
  }
  // Exactly at the count limit the inventory rules decide, not the count.
  RuntimeRequest at_limit = admissible_request();
  // Two entries already exist, so 9998 distinct names are added to reach exactly 10000.
  for (int i = at_limit.descriptor.files.size(); i < 10000; ++i) {
    at_limit.descriptor.files.push_back(inventory_entry("lib/f" + std::to_string(i)));
  }
  EXPECT_EQ(request_refusal(at_limit), "admitted 17");
}

// Both games allow 17 but not 21, an unknown game allows nothing, and runtime_major needs the full
// version shape, so a bare 17 gives none.
TEST(RuntimeRequestTest, MatrixAndMajor) {
  EXPECT_TRUE(matrix_allows("ostrel", 17));
  EXPECT_TRUE(matrix_allows("bava", 17));
  EXPECT_FALSE(matrix_allows("ostrel", 21));
  EXPECT_FALSE(matrix_allows("other", 17));
  EXPECT_EQ(runtime_major("17.0.9+7"), 17u);
  EXPECT_FALSE(runtime_major("17"));
}

TEST(RuntimeCompletionRecordTest, WritesSortedRecordCompactlyAndReadsItBack) {
  // Schema 2 with smoke_passed false; the files are given already in name order.
  RuntimeCompletion record{2, std::string(64, 'e'), 12, "17.0.9", {}, false};
  record.files = {inventory_entry("bin/java", 'b', 3), inventory_entry("release", 'c', 4)};
  const std::string text = write_completion(record);
  // The text is compact JSON with its fields in a fixed order; reading it back tolerates trailing
  // whitespace and yields an equal record.
  EXPECT_EQ(text,
            R"({"schema":2,"archive_digest":")" + std::string(64, 'e') +
                R"(","archive_size":12,"version":"17.0.9","files":[{"name":"bin/java","sha256":")" +
                std::string(64, 'b') + R"(","size":3},{"name":"release","sha256":")" +
                std::string(64, 'c') + R"(","size":4}],"smoke_passed":false})");
  EXPECT_EQ(read_completion(text + " \n"), record);
}

TEST(RuntimeCompletionRecordTest, ReadingRules) {
  const std::string head = R"({"schema":1,"archive_digest":"d","archive_size":1,"version":"v",)";
  // smoke_passed may be omitted and then reads as false; unknown top-level fields are skipped, as
  // the extra object shows.
  auto without_smoke = read_completion(head + R"("files":[]})");
  ASSERT_TRUE(without_smoke);
  EXPECT_FALSE(without_smoke->smoke_passed);
  EXPECT_TRUE(read_completion(head + R"("files":[],"extra":{"a":[1]},"smoke_passed":true})"));

  struct Case {
    std::string text;
    std::string error_part;
  };
  // An unknown field inside a file entry is refused even though top-level ones are not;
  // duplicates, missing fields, wrong types, a schema beyond u32, trailing text and a non-object
  // are refused as well. The empty part in the trailing-text case matches any message.
  const std::vector<Case> refused = {
      {head + R"("files":[{"name":"a","sha256":"b","size":1,"x":1}]})", "unknown field `x`"},
      {R"({"schema":1,"schema":2,"archive_digest":"d","archive_size":1,"version":"v","files":[]})",
       "duplicate field `schema`"},
      {R"({"schema":1,"archive_digest":"d","archive_size":1,"files":[]})",
       "missing field `version`"},
      {head + R"("files":[],"smoke_passed":"yes"})", "expected a boolean"},
      {R"({"schema":4294967296,"archive_digest":"d","archive_size":1,"version":"v","files":[]})",
       "u32"},
      {head + R"("files":[]} x)", ""},
      {"[2]", "struct RuntimeCompletion"},
  };
  for (const auto& c : refused) {
    auto read = read_completion(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
  }
}

// Same shape as request_refusal, but envelope errors belong to the dev.resolve_runtime command.
std::string envelope_refusal(std::string_view text) {
  auto read = parse_dev_descriptor(text);
  if (read) return "ok";
  EXPECT_EQ(read.error().field("command"), "dev.resolve_runtime");
  return read.error().field("message");
}

TEST(DevEnvelopeTest, ReadsGamePlatformAndChoice) {
  const std::string runtime =
      R"({"version":"17.0.9","url":"https://h/x","sha256":"s","size":1,"files":[]})";
  // With system true and os null, the platform falls back to linux/x86_64 and no runtime
  // descriptor is kept.
  auto system = parse_dev_descriptor(R"({"game":"ostrel","system":true,"os":null})");
  ASSERT_TRUE(system) << system.error().debug();
  EXPECT_EQ(system->game, "ostrel");
  EXPECT_FALSE(system->runtime);
  EXPECT_EQ(system->os, catalog::OsName::linux);
  EXPECT_EQ(system->arch, catalog::ArchName::x86_64);

  // With a runtime descriptor the envelope may name another platform, here macos/aarch64.
  auto foreign = parse_dev_descriptor(R"({"game":"bava","os":"macos","arch":"aarch64","runtime":)" +
                                      runtime + "}");
  ASSERT_TRUE(foreign) << foreign.error().debug();
  EXPECT_EQ(foreign->os, catalog::OsName::macos);
  EXPECT_EQ(foreign->arch, catalog::ArchName::aarch64);
  ASSERT_TRUE(foreign->runtime);
  EXPECT_EQ(foreign->runtime->version, "17.0.9");

  struct Case {
    std::string text;
    std::string message;
  };
  // Shape faults (not an object, unknown or duplicate keys, wrong types, trailing text) share one
  // prefix. Game, os and arch names are case-sensitive, system and runtime exclude each other, a
  // system runtime refuses aarch64 here, and system false counts as no choice.
  const std::vector<Case> cases = {
      {"[]", "descriptor is not a runtime envelope: "},
      {R"({"game":"ostrel","system":true,"extra":1})", "descriptor is not a runtime envelope: "},
      {R"({"game":"ostrel","game":"bava","system":true})",
       "descriptor is not a runtime envelope: "},
      {R"({"game":"ostrel","system":"yes"})", "descriptor is not a runtime envelope: "},
      {R"({"game":"ostrel","system":true} {})", "descriptor is not a runtime envelope: "},
      {R"({"system":true})", "descriptor needs a game ('bava' or 'ostrel')"},
      {R"({"game":"","system":true})", "descriptor needs a game ('bava' or 'ostrel')"},
      {R"({"game":"OSTREL","system":true})", "unknown game 'OSTREL': no runtime matrix row"},
      {R"({"game":"ostrel","os":"Linux","system":true})",
       "unknown os 'Linux': windows/linux/macos"},
      {R"({"game":"ostrel","arch":"arm64","system":true})", "unknown arch 'arm64': x86_64/aarch64"},
      {R"({"game":"ostrel","system":true,"runtime":)" + runtime + "}",
       "'system' and 'runtime' are mutually exclusive"},
      {R"({"game":"ostrel","system":true,"arch":"aarch64"})",
       "system runtime requires the current host platform linux/x86_64"},
      {R"({"game":"ostrel"})", "descriptor needs a runtime descriptor or 'system':true"},
      {R"({"game":"ostrel","system":false})",
       "descriptor needs a runtime descriptor or 'system':true"},
  };
  for (const auto& c : cases) {
    const std::string got = envelope_refusal(c.text);
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.text << " gave " << got;
  }
}

}  // namespace
}  // namespace launcher::runtime
