/*
 * Tests the service's parameter layer. validate_params checks a command's JSON params against that
 * command's request form and refuses with InvalidArgument errors that carry the command and a
 * reader-style message. decode_params turns params into typed requests, from either an object or a
 * positional array. parse_expected_os and parse_expected_arch map platform names. The table test
 * goes through a helper that flattens each result into one comparable string, while the decode and
 * platform tests look at typed values and error fields directly.
 */
#include "service/params.hpp"

#include <gtest/gtest.h>

#include "codec/error_json.hpp"

namespace launcher::service {
using namespace api;
namespace {

using json = nlohmann::ordered_json;

// "ok", or the refusal's command and message.
std::string validation(std::string_view command, std::string_view params) {
  // json::parse throws on text that is not JSON, so every params string in the table must be valid
  // JSON; the rows only vary its shape.
  auto r = validate_params(command, json::parse(params));
  if (r) return "ok";
  // A refusal of any other kind is reported whole through debug(), so it fails the comparison
  // visibly instead of being forced into the "command: message" form.
  if (r.error().kind() != CoreError::Kind::InvalidArgument) return r.error().debug();
  // For example, "launch" with {} flattens to "launch: missing field `game`".
  return r.error().field("command") + ": " + r.error().field("message");
}

// One table row: expected is either "ok" or the flattened refusal text.
struct Case {
  std::string_view command;
  std::string_view params;
  std::string_view expected;
};

// The rows show that snapshot-like commands take any JSON value, and that several commands take
// null or {} as an empty request. Other refusals cover wrong types, missing fields, the range
// checks of set_settings (poll_minutes from 1 to 1440, bandwidth from 0 to 1000000) and unknown
// fields. Command names must match exactly: case and a trailing space both count, so "Launch" and
// "snapshot " are unknown.
TEST(ValidateParamsTest, AdmitsAndRefusesWithTheReadersTexts) {
  const Case cases[] = {
      {"snapshot", R"({"x": 1})", "ok"},
      {"list_games", "[1, 2]", "ok"},
      {"get_settings", R"("anything")", "ok"},
      {"self_update_activation_status", "7", "ok"},
      {"get_news", "null", "ok"},
      {"get_news", R"({"limit": "x"})", "get_news: invalid type: string \"x\", expected u64"},
      {"launch", "null", "launch: invalid type: null, expected struct LaunchRequest"},
      {"launch", "{}", "launch: missing field `game`"},
      {"launch", R"({"game": "ostrel"})", "launch: missing field `channel`"},
      {"launch", R"(["ostrel", "live", "main", [], null, null, null])", "ok"},
      {"dev.watch", "null", "ok"},
      {"dev.watch", "{}", "ok"},
      {"dev.watch", R"({"raw": 1})", "dev.watch: invalid type: integer `1`, expected a boolean"},
      {"subscribe", "null", "ok"},
      {"subscribe", "{}", "ok"},
      {"subscribe", R"({"since_sequence": 3, "epoch": "e"})", "ok"},
      {"subscribe", R"({"since_sequence": "x"})",
       "subscribe: invalid type: string \"x\", expected usize"},
      {"set_settings", "{}", "ok"},
      {"set_settings", "null", "ok"},
      {"set_settings", R"({"poll_minutes": 0})",
       "set_settings: poll_minutes must be between 1 and 1440, got 0"},
      {"set_settings", R"({"download_bandwidth_limit_kbps": 1000001})",
       "set_settings: download_bandwidth_limit_kbps must be between 0 (unlimited) and 1000000, "
       "got 1000001"},
      {"set_settings", R"({"colour": "red"})",
       "set_settings: unknown field `colour`, expected one of `poll_minutes`, "
       "`download_bandwidth_limit_kbps`, `tray_on_close`, `rollout_enrollment`, `per_game`"},
      {"verify_files", R"({"game": "ostrel"})", "verify_files: missing field `channel`"},
      {"check_updates", "null", "ok"},
      {"get_important", "{}", "ok"},
      {"stop_instance", "{}", "stop_instance: missing field `instance_id`"},
      {"focus_instance", R"({"instance_id": "i"})", "ok"},
      {"install_update", R"({"game": "g", "channel": "c"})",
       "install_update: missing field `version`"},
      {"list_instances", "null", "ok"},
      {"apply_self_update", "{}", "ok"},
      {"cancel_operation", "null",
       "cancel_operation: invalid type: null, expected struct CancelOperationRequest"},
      {"migrate_existing", "null", "ok"},
      {"self_update_check", "{}", "ok"},
      {"dev.resolve_runtime", "{}", "dev.resolve_runtime: missing field `descriptor`"},
      {"dev.verify_manifest", R"({"bytes_path": "b"})",
       "dev.verify_manifest: missing field `sig_path`"},
      {"dev.validate_catalog", R"({"catalog_path": "c"})", "ok"},
      {"self_update_health_ping", "{}", "self_update_health_ping: missing field `nonce`"},
      {"self_update_health_ping",
       R"({"nonce": "n", "build_identity": "b", "version": "1", "pid": 4})", "ok"},
      {"Launch", "{}", "Launch: Unknown command: Launch"},
      {"snapshot ", "{}", "snapshot : Unknown command: snapshot "},
      {"cooperative_shutdown_v1", "{}",
       "cooperative_shutdown_v1: Unknown command: cooperative_shutdown_v1"},
  };
  for (const auto& c : cases) {
    // The command and params are streamed after a failure so the failing row can be identified.
    EXPECT_EQ(validation(c.command, c.params), c.expected) << c.command << " " << c.params;
  }
}

// Null and {} give default requests: GetNewsRequest compares equal to its default, and the raw and
// dry_run flags stay false.
TEST(DecodeParamsTest, EmptyFormsAreMadeWithoutReading) {
  auto news = decode_params<GetNewsRequest>("get_news", json());
  ASSERT_TRUE(news);
  EXPECT_EQ(*news, GetNewsRequest{});
  auto watch = decode_params<DevWatchRequest>("dev.watch", json::object());
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->raw);
  auto migrate = decode_params<MigrateExistingRequest>("migrate_existing", json());
  ASSERT_TRUE(migrate);
  EXPECT_FALSE(migrate->dry_run);
}

// An array is read field by field in declaration order, so ["i", true] decodes to the same request
// as {"instance_id": "i", "force": true}.
TEST(DecodeParamsTest, PositionalArrayReadsLikeTheObject) {
  auto from_array =
      decode_params<StopInstanceRequest>("stop_instance", json::parse(R"(["i", true])"));
  auto from_object = decode_params<StopInstanceRequest>(
      "stop_instance", json::parse(R"({"instance_id": "i", "force": true})"));
  ASSERT_TRUE(from_array);
  ASSERT_TRUE(from_object);
  EXPECT_EQ(*from_array, *from_object);
  // An array shorter than LaunchRequest's seven elements is refused with a length message rather
  // than padded.
  auto wrong_length = decode_params<LaunchRequest>("launch", json::parse(R"(["g", "c", "p"])"));
  ASSERT_FALSE(wrong_length);
  EXPECT_EQ(wrong_length.error(),
            CoreError::invalid_argument(
                "launch", "invalid length 4, expected struct LaunchRequest with 7 elements"));
}

// The error's command field echoes whatever name the caller passed, even one that is not a known
// command; here an empty array is refused for FocusInstanceRequest.
TEST(DecodeParamsTest, TheCommandIsTheNameAsSent) {
  auto r = decode_params<FocusInstanceRequest>("whatever-name", json::parse("[]"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().field("command"), "whatever-name");
}

// Only ASCII case is folded. Surrounding spaces, aliases such as darwin, amd64 or arm64, and the
// empty string are all refused, with a refusal that names dev.verify_manifest.
TEST(ExpectedPlatformTest, NamesInAnyAsciiCase) {
  EXPECT_EQ(parse_expected_os("MacOS"), catalog::OsName::macos);
  EXPECT_EQ(parse_expected_os("LINUX"), catalog::OsName::linux);
  EXPECT_EQ(parse_expected_os("windows"), catalog::OsName::windows);
  EXPECT_EQ(parse_expected_arch("X86_64"), catalog::ArchName::x86_64);
  EXPECT_EQ(parse_expected_arch("AArch64"), catalog::ArchName::aarch64);
  const auto os_refusal = CoreError::invalid_argument(
      "dev.verify_manifest", "expected_os must be one of windows, linux, macos");
  for (std::string_view bad : {"darwin", " macos", "macos ", "", "MACOSX"}) {
    auto r = parse_expected_os(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), os_refusal) << bad;
  }
  const auto arch_refusal = CoreError::invalid_argument(
      "dev.verify_manifest", "expected_arch must be one of x86_64, aarch64");
  for (std::string_view bad : {"amd64", "arm64", "x86_64 ", ""}) {
    auto r = parse_expected_arch(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), arch_refusal) << bad;
  }
}

}  // namespace
}  // namespace launcher::service
