/*
 * Fixes how a response envelope frame is read. It covers the required `success` member, duplicate
 * and unknown keys, the four-element positional form, whitespace, trailing text, error variants,
 * nesting depth, and the line and column in each error. It then checks how the client turns a read
 * envelope into a payload or an error, and which payload forms each type accepts. It also checks
 * which members the daemon writes, and that every reply record written untyped reads back typed.
 */
#include "api/envelope.hpp"

#include <gtest/gtest.h>

#include "api/games.hpp"
#include "api/golden.hpp"
#include "api/install.hpp"
#include "api/instances.hpp"
#include "api/launch.hpp"
#include "api/news.hpp"
#include "api/settings.hpp"
#include "api/snapshot.hpp"
#include "api/updates.hpp"
#include "api/verify.hpp"

namespace launcher::api {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
std::string outcome(std::string_view frame) {
  // Runs only the read step, giving "ok" or the reader's error text; nothing is unwrapped, so a
  // success without data still counts as "ok".
  auto r = read_response_envelope<T>(frame);
  return r ? "ok" : r.error().text();
}

// The client's view of a frame: its payload, or the error it stands for.
template <class T>
std::string client_view(std::string_view frame) {
  auto r = read_response_envelope<T>(frame);
  // Read failures get a "Serialization: " prefix, so they can be told apart from the errors that
  // unwrapping gives.
  if (!r) return "Serialization: " + serialization_error(r.error()).message();
  auto payload = unwrap_response(std::move(*r));
  if (!payload) return payload.error().message();
  // Only whether a payload came out is reported, not its value.
  return "payload";
}

TEST(ResponseEnvelopeTest, ReadingRules) {
  // Errors carry the column of the last character read: 2 for "{}", the closing brace where
  // `success` is found missing, and 4 for "null", the token's end. Keys match case-sensitively, so
  // "Success" leaves `success` missing. Unknown keys are skipped however deeply they nest. The
  // positional form needs exactly four elements, and a fifth is reported as trailing characters at
  // column 22, where it starts. Space, tab, CR and LF may surround the frame but a form feed may
  // not.
  const testing::Golden cases[] = {
      {R"({"success":true})", "ok"},
      {R"({"error":null,"data":null,"success":true})", "ok"},
      {R"({})", "missing field `success` at line 1 column 2"},
      {R"({"Success":true})", "missing field `success` at line 1 column 16"},
      {R"({"data":{},"error":{"error":"Io","details":"x"}})",
       "missing field `success` at line 1 column 48"},
      {R"({"success":true,"operation_id":null,"operation_id":"op"})",
       "duplicate field `operation_id` at line 1 column 50"},
      {R"({"success":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {R"({"success":true,"operation_id":5})",
       "invalid type: integer `5`, expected a string at line 1 column 32"},
      {R"({"extra":{"a":[[{"b":[]}],{}]},"success":true})", "ok"},
      {R"([true,null,null,null])", "ok"},
      {R"([true,null,null])",
       "invalid length 3, expected struct ResponseEnvelope with 4 elements at line 1 column 16"},
      {R"([true,null,null,null,null])", "trailing characters at line 1 column 22"},
      {R"([true,null,null,null,])", "trailing comma at line 1 column 22"},
      {" \t\r\n{\"success\":true} \n", "ok"},
      {"\f{\"success\":true}", "expected value at line 1 column 1"},
      {"{\"success\":true}\f", "trailing characters at line 1 column 17"},
      {R"({"success":true}{"success":true})", "trailing characters at line 1 column 17"},
      {R"(null)", "invalid type: null, expected struct ResponseEnvelope at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"success":true,})", "trailing comma at line 1 column 17"},
      {R"({"success":false,"error":{"error":"Nope","details":{}}})",
       "unknown variant `Nope`, expected one of `NotImplemented`, `DevCommandRefused`, "
       "`LockError`, "
       "`IpcError`, `AuthenticationFailed`, `NetworkBlockedByPolicy`, `InvalidArgument`, "
       "`Cancelled`, `Conflict`, `VerificationMismatch`, `StagingCleanupAfterMismatch`, "
       "`NotFound`, `NeedsUser`, `SigningFailed`, `SeedRejected`, `SelfUpdateBlocked`, "
       "`OwnerRelaunch`, `OwnerSupervised`, `UnresolvedTermination`, `Io`, `Serialization` at "
       "line 1 column 40"},
  };
  for (const auto& c : cases) {
    // Read with an untyped JSON payload, so only the envelope's own rules are tested.
    EXPECT_EQ(outcome<Json>(c.input), c.expected) << c.input;
  }
}

TEST(ResponseEnvelopeTest, KeyOrderDoesNotMatter) {
  auto ordered = read_response_envelope<ListGamesResponse>(
      R"({"success":false,"operation_id":"op","data":{"games":[]},"error":{"error":"Io","details":"x"}})");
  auto reversed = read_response_envelope<ListGamesResponse>(
      R"({"error":{"details":"x","error":"Io"},"data":{"games":[]},"operation_id":"op","success":false})");
  ASSERT_TRUE(ordered && reversed);
  EXPECT_EQ(*ordered, *reversed);
  // The error member reads into a value equal to `CoreError::io("x")`.
  EXPECT_EQ(ordered->error, CoreError::io("x"));
}

TEST(ResponseEnvelopeTest, ClientTakesDataOrError) {
  // Only null or an absent data member counts as missing; 0, false, an empty string and an empty
  // array are all payloads.
  EXPECT_EQ(client_view<Json>(R"({"success":true,"data":0})"), "payload");
  EXPECT_EQ(client_view<Json>(R"({"success":true,"data":false})"), "payload");
  EXPECT_EQ(client_view<Json>(R"({"success":true,"data":""})"), "payload");
  EXPECT_EQ(client_view<Json>(R"({"success":true,"data":[]})"), "payload");
  EXPECT_EQ(client_view<Json>(R"({"success":true,"data":null})"),
            "ipc error: Successful response missing payload");
  EXPECT_EQ(client_view<Json>(R"({"success":true})"),
            "ipc error: Successful response missing payload");
  // A failure must carry error details.
  EXPECT_EQ(client_view<Json>(R"({"success":false})"),
            "ipc error: Failed response missing error details");
  // With `success` false the error wins, even when data is present.
  EXPECT_EQ(
      client_view<Json>(
          R"({"success":false,"data":1,"error":{"error":"Conflict","details":{"message":"m"}}})"),
      "conflict: m");
  // With `success` true the payload wins and a present error is ignored.
  EXPECT_EQ(
      client_view<Json>(
          R"({"success":true,"data":1,"error":{"error":"Conflict","details":{"message":"m"}}})"),
      "payload");
  // A failure whose data its reader refuses fails as a whole.
  EXPECT_EQ(client_view<ListGamesResponse>(
                R"({"success":false,"data":{},"error":{"error":"Io","details":"x"}})"),
            "Serialization: serialization error: missing field `games` at line 1 column 26");
  // A frame cut off after "{" fails at column 1, its last character.
  EXPECT_EQ(client_view<Json>("{"),
            "Serialization: serialization error: EOF while parsing an object at line 1 column 1");
  // The nested game record reads from a positional array inside an object-form envelope.
  auto games = read_response_envelope<ListGamesResponse>(
      R"({"success":true,"data":{"games":[["g","g",["live"]]]}})");
  ASSERT_TRUE(games);
  auto payload = unwrap_response(std::move(*games));
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, (ListGamesResponse{{{"g", "g", {"live"}}}}));
}

TEST(ResponseEnvelopeTest, PayloadFormsByType) {
  // The settings reply takes no array form; the other records do.
  EXPECT_EQ(outcome<SetSettingsResponse>(R"({"success":true,"data":[1,30,0,true]})"),
            "invalid type: sequence, expected struct SetSettingsResponse at line 1 column 23");
  // The same four-element array is accepted by `GetSettingsResponse`.
  EXPECT_EQ(outcome<GetSettingsResponse>(R"({"success":true,"data":[1,30,0,true]})"), "ok");
  EXPECT_EQ(outcome<FocusInstanceResponse>(R"({"success":true,"data":["i",false]})"), "ok");
  // A null data member passes the read step; `outcome` does not unwrap.
  EXPECT_EQ(outcome<SnapshotResponse>(R"({"success":true,"data":null})"), "ok");
  // The frame is 26 characters long and the error points at its last one; in the next case the
  // 27th character, "x", breaks the literal.
  EXPECT_EQ(outcome<LaunchResponse>(R"({"success":true,"data":nul)"),
            "EOF while parsing a value at line 1 column 26");
  EXPECT_EQ(outcome<LaunchResponse>(R"({"success":true,"data":nulx})"),
            "expected ident at line 1 column 27");
}

TEST(ResponseEnvelopeTest, NestingCountsTheEnvelopeAsTheFirstLevel) {
  // Builds `{"success":true,"<key>":` followed by `depth` opening brackets, the same number of
  // closing ones, and the closing brace.
  const auto frame = [](int depth, std::string_view key) {
    return R"({"success":true,")" + std::string(key) + R"(":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // With the envelope counted as level one, 126 arrays make 127 levels, which still read.
  EXPECT_EQ(outcome<Json>(frame(126, "data")), "ok");
  // With 127 arrays the 23-character prefix plus 127 opening brackets puts the failing bracket at
  // column 150.
  EXPECT_EQ(outcome<Json>(frame(127, "data")), "recursion limit exceeded at line 1 column 150");
  // An unknown member is skipped without the depth limit, so 5000 levels still read.
  EXPECT_EQ(outcome<Json>(frame(5000, "skipped")), "ok");
}

TEST(ResponseEnvelopeTest, DaemonWritesOnlyPresentMembers) {
  const ResponseEnvelope<Json> success{true, "op-1", codec::to_value(ListGamesResponse{}), {}};
  // Absent members are left out rather than written as null: success comes first, then
  // operation_id and data.
  EXPECT_EQ(codec::to_text(success),
            R"({"success":true,"operation_id":"op-1","data":{"games":[]}})");
  const ResponseEnvelope<Json> refusal{false, {}, {}, CoreError::invalid_argument("launch", "bad")};
  // The error is written with its variant name, and with its details as an object holding the
  // command and the message.
  EXPECT_EQ(codec::to_text(refusal),
            R"({"success":false,"error":{"error":"InvalidArgument","details":{"command":"launch",)"
            R"("message":"bad"}}})");
}

// Every reply record written by the daemon as a JSON value and enveloped reads back, typed, as
// the same record on the client.
template <class T>
void expect_typed_round_trip(const T& reply) {
  // Writes the reply untyped, as the daemon does, and reads it back typed, as the client does.
  const ResponseEnvelope<Json> sent{true, "op", codec::to_value(reply), {}};
  auto read = read_response_envelope<T>(codec::to_text(sent));
  ASSERT_TRUE(read) << codec::to_text(sent) << ": " << read.error().text();
  auto payload = unwrap_response(std::move(*read));
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, reply) << codec::to_text(sent);
}

TEST(ResponseEnvelopeTest, EveryReplyRecordTravelsInAnEnvelope) {
  // Settings with a per-game entry and the degraded flag set, so nested maps and flags travel too.
  LauncherSettings settings;
  settings.per_game["ostrel"] = PerGameSettings{{"live"}, 2.5, {}, {}, {}, {}};
  settings.degraded = true;
  expect_typed_round_trip(LaunchResponse{"inst-1", "ostrel", "live", "main", 9, "d", 1, "op"});
  expect_typed_round_trip(
      GetNewsResponse{{NewsItem{"n", "g", "k", "t", "s", {}, {}, {}, 1, ""}}, true, 5});
  expect_typed_round_trip(SnapshotResponse::empty());
  expect_typed_round_trip(ListGamesResponse{{{"ostrel", "ostrel", {"live"}}}});
  expect_typed_round_trip(GetSettingsResponse{settings});
  expect_typed_round_trip(SetSettingsResponse{GetSettingsResponse{settings}, {"per_game"}});
  expect_typed_round_trip(VerifyFilesResponse{"g", "c", false, 3, {"a"}});
  expect_typed_round_trip(
      CheckUpdatesResponse{{{"g", "c", {}, "0", false, "up_to_date", false, {}}}});
  expect_typed_round_trip(GetImportantResponse{});
  expect_typed_round_trip(StopInstanceResponse{"i", true, 0});
  expect_typed_round_trip(FocusInstanceResponse{"i", false});
  expect_typed_round_trip(InstallUpdateResponse{{}, {}, {}, true});
  expect_typed_round_trip(ListInstancesResponse{});
  expect_typed_round_trip(CancelOperationResponse{false, "op", "no such operation", {}});
  // A plain JSON value also makes the round trip.
  expect_typed_round_trip(Json::parse(R"({"epoch":"e","cursor":4})"));
}

}  // namespace
}  // namespace launcher::api
