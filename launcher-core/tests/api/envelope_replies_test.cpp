// The reply envelopes of "fetch_news", "self_update_check", "apply_self_update" and
// "migrate_existing": written by the daemon with the reply as a JSON value, read by the client
// with the typed reply record.
#include <gtest/gtest.h>

#include "api/envelope.hpp"
#include "api/migration.hpp"
#include "api/news_fetch.hpp"
#include "api/selfupdate.hpp"

namespace launcher::api {
namespace {

using Json = nlohmann::ordered_json;

// What the client makes of a reply frame: the payload's compact text, or the error it stands for.
template <class T>
std::string client_outcome(std::string_view frame) {
  // A frame that fails to parse or read becomes the client's serialization error, whose message
  // starts with "serialization error:".
  auto read = read_response_envelope<T>(frame);
  if (!read) return serialization_error(read.error()).message();
  // Unwrapping yields the payload on success or the carried error on failure; a success with no
  // payload becomes an IPC error.
  auto payload = unwrap_response(std::move(*read));
  if (!payload) return payload.error().message();
  // The typed payload is written back, so defaulted fields show: "skipped":0 appears in the first
  // case although its frame lacks it.
  return codec::to_text(*payload);
}

// Sends a reply the way the daemon does, as an untyped JSON value inside an envelope. It then
// reads the reply typed, as the client does, and requires the same operation id and record back.
template <class T>
void expect_daemon_to_client(const T& reply) {
  // Success, operation id, the payload, and no error.
  const ResponseEnvelope<Json> sent{true, "op-9", codec::to_value(reply), {}};
  const std::string frame = codec::to_text(sent);
  auto read = read_response_envelope<T>(frame);
  ASSERT_TRUE(read) << frame << ": " << read.error().text();
  EXPECT_EQ(read->operation_id, "op-9");
  auto payload = unwrap_response(std::move(*read));
  ASSERT_TRUE(payload) << frame;
  EXPECT_EQ(*payload, reply) << frame;
}

TEST(ReplyEnvelopesTest, RepliesTravelFromDaemonToClient) {
  expect_daemon_to_client(FetchNewsResponse{3, 1, 0, 1'700'000'000});
  // A default-built reply travels too, covering zero and empty members.
  expect_daemon_to_client(FetchNewsResponse{});
  expect_daemon_to_client(SelfUpdateCheckResponse{"skipped-dev-run", "0.1.28", {}, {}, {}, {}});
  expect_daemon_to_client(
      SelfUpdateCheckResponse{"update-available", "1.0", "1.1", {}, true, true});
  expect_daemon_to_client(ApplySelfUpdateResponse{"applying", true});
  expect_daemon_to_client(MigrateExistingResponse{});
  // Every kind of member is filled: counts, a list of paths, a flag, optional strings, a nested
  // settings step and a list of adopted entries.
  MigrateExistingResponse migrated;
  migrated.adoptable_files = 1;
  migrated.bytes_saved = 7;
  migrated.migrated = {"/h"};
  migrated.reverified = true;
  migrated.destination_digest = std::string(64, 'e');
  migrated.destination_generation = 4;
  migrated.adopted = {{"a", std::string(64, 'e'), "/h/a", 7}};
  migrated.settings = MigrationSettingsStep{"not_migrated", "export carries no settings", ""};
  migrated.attempts = 2;
  expect_daemon_to_client(migrated);
}

TEST(ReplyEnvelopesTest, ClientOutcomes) {
  EXPECT_EQ(client_outcome<FetchNewsResponse>(
                R"({"success":true,"data":{"new":1,"images":0,"last_updated":5}})"),
            R"({"new":1,"images":0,"skipped":0,"last_updated":5})");
  // A null payload counts the same as a missing one.
  EXPECT_EQ(client_outcome<FetchNewsResponse>(R"({"success":true,"data":null})"),
            "ipc error: Successful response missing payload");
  EXPECT_EQ(client_outcome<ApplySelfUpdateResponse>(R"({"success":true})"),
            "ipc error: Successful response missing payload");
  // A failure frame gives the error's own message: here "conflict: " followed by the details'
  // message.
  EXPECT_EQ(client_outcome<ApplySelfUpdateResponse>(
                R"({"success":false,"error":{"error":"Conflict","details":{"message":)"
                R"("apply_self_update runs through the owner daemon"}}})"),
            "conflict: apply_self_update runs through the owner daemon");
  // The reply also reads from its positional array form, and is written back as an object holding
  // the same four values.
  EXPECT_EQ(client_outcome<SelfUpdateCheckResponse>(
                R"({"success":true,"data":["check-failed","0.1.28",null,null]})"),
            R"({"state":"check-failed","current_version":"0.1.28","candidate_version":null,)"
            R"("release_notes":null})");
  // A reply whose record does not read fails the whole frame, with the position in the frame.
  EXPECT_EQ(client_outcome<MigrateExistingResponse>(
                R"({"success":true,"data":{"adoptable_files":0,"bytes_saved":0,"migrated":[],)"
                R"("already_migrated":false}})"),
            "serialization error: missing field `reverified` at line 1 column 99");
  // Column 43 is the closing brace of the data object, which is where the missing member is
  // noticed.
  EXPECT_EQ(
      client_outcome<ApplySelfUpdateResponse>(R"({"success":true,"data":{"state":"applying"}})"),
      "serialization error: missing field `restart_required` at line 1 column 43");
}

}  // namespace
}  // namespace launcher::api
