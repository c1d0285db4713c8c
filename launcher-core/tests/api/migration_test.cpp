/*
 * Tests for the migrate-existing request and response. The request is read from a value with every
 * field optional. It also accepts a positional array of one to five entries and ignores unknown
 * keys such as home. It writes null for unset optionals but leaves out manifest_fixture when
 * absent. The response is read from text with five required leading fields and is written with
 * fifteen keys, or seventeen when the destination fields are set. merge folds a second source's
 * response into the first.
 */
#include "api/migration.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using codec::from_text;
using codec::from_value;
using codec::to_text;
using codec::to_value;
using testing::Golden;
using testing::text_outcome;
using testing::value_outcome;

TEST(MigrateExistingRequestTest, ReadingRulesFromAValue) {
  // dry_run may be absent but not null. A single-entry array is enough and six entries are too
  // many. A nested manifest_fixture array is checked against its own five-field length.
  const Golden cases[] = {
      {R"({})", "ok"},
      {R"({"home":"/x"})", "ok"},
      {R"({"source_home":null,"dry_run":true})", "ok"},
      {R"({"dry_run":null})", "invalid type: null, expected a boolean"},
      {R"(["/x"])", "ok"},
      {R"([null])", "ok"},
      {R"([null,"/s","client-data",true,["m","s"]])", "ok"},
      {R"([])", "invalid length 0, expected struct MigrateExistingRequest with 5 elements"},
      {R"([null,null,null,false,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"({"source_home":"/x","source_kind":"client"})", "ok"},
      {R"({"manifest_fixture":[]})",
       "invalid length 0, expected struct DevManifestFixture with 5 elements"},
      {R"(null)", "invalid type: null, expected struct MigrateExistingRequest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<MigrateExistingRequest>(c.input), c.expected) << c.input;
  }
}

TEST(MigrateExistingRequestTest, ReadsAndWritesItsForms) {
  using Json = nlohmann::ordered_json;
  // An empty object, an object holding only the unknown key home, and a single null all read to a
  // default request, so home is not taken as source_home.
  EXPECT_EQ(*from_value<MigrateExistingRequest>(Json::object()), MigrateExistingRequest{});
  EXPECT_EQ(*from_value<MigrateExistingRequest>(Json::parse(R"({"home":"/x"})")),
            MigrateExistingRequest{});
  EXPECT_EQ(*from_value<MigrateExistingRequest>(Json::parse("[null]")), MigrateExistingRequest{});
  // The first positional slot is source_home; the rest keep their defaults, leaving dry_run false.
  const auto positional = from_value<MigrateExistingRequest>(Json::parse(R"(["/x"])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->source_home, "/x");
  EXPECT_FALSE(positional->dry_run);
  EXPECT_TRUE(from_value<MigrateExistingRequest>(Json::parse(R"({"dry_run":true})"))->dry_run);

  // Unset optionals are written as null and dry_run is always written, but manifest_fixture's key
  // stays out until it is set.
  EXPECT_EQ(to_value(MigrateExistingRequest{}).dump(),
            R"({"source_home":null,"source":null,"source_kind":null,"dry_run":false})");
  MigrateExistingRequest with_fixture;
  with_fixture.source = "/s";
  // Only the two paths are set, so the fixture's three optional fields are left out of its object,
  // as the dump shows.
  with_fixture.manifest_fixture = DevManifestFixture{"m", "s", {}, {}, {}};
  EXPECT_EQ(to_value(with_fixture).dump(),
            R"({"source_home":null,"source":"/s","source_kind":null,"dry_run":false,)"
            R"("manifest_fixture":{"manifest_path":"m","sig_path":"s"}})");
  EXPECT_EQ(*from_value<MigrateExistingRequest>(to_value(with_fixture)), with_fixture);
}

TEST(MigrateExistingResponseTest, ReadingRulesFromText) {
  // The first five keys are required, while settings may be null and unknown keys are skipped. The
  // array form needs at least those five entries and at most seventeen, so an eighteenth is
  // trailing.
  const Golden cases[] = {
      {R"({"adoptable_files":0,"bytes_saved":0,"migrated":[],"already_migrated":false,)"
       R"("reverified":false})",
       "ok"},
      {R"({"adoptable_files":0,"bytes_saved":0,"migrated":[],"already_migrated":false})",
       "missing field `reverified` at line 1 column 76"},
      {R"({"adoptable_files":0,"bytes_saved":0,"migrated":[],"already_migrated":false,)"
       R"("reverified":false,"settings":null,"settings_results":[],"x":[1]})",
       "ok"},
      {R"([0,0,[],false,false])", "ok"},
      {R"([0,0,[],false])",
       "invalid length 4, expected struct MigrateExistingResponse with 17 elements at line 1 "
       "column 14"},
      {R"([0,0,[],false,false,"g","c",null,null,[],[],[],null,[],[],[],1,2])",
       "trailing characters at line 1 column 64"},
      {R"({"adoptable_files":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"migrated":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"("r")",
       "invalid type: string \"r\", expected struct MigrateExistingResponse at line 1 "
       "column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<MigrateExistingResponse>(c.input), c.expected) << c.input;
  }
}

// Fills every field, including destination_digest, destination_generation and settings, so the
// written object carries all seventeen keys. settings_results reuses the same settings step.
MigrateExistingResponse sample_response() {
  MigrateExistingResponse r;
  r.adoptable_files = 1;
  r.bytes_saved = 10;
  r.migrated = {"/home/u/.ostrel"};
  r.reverified = true;
  r.game = "ostrel";
  r.channel = "live";
  r.destination_digest = std::string(64, 'a');
  r.destination_generation = 3;
  r.adopted = {{"a.jar", std::string(64, 'b'), "/home/u/.ostrel/a.jar", 10}};
  r.fetched = {"b.jar"};
  r.settings = MigrationSettingsStep{"imported", settings_detail::applied("main"), "main"};
  r.settings_results = {{"ostrel", "live", *r.settings}};
  r.fetch_log = {{"manifest:" + std::string(64, 'c'), "metadata", "manifest verified"}};
  r.attempts = 1;
  return r;
}

TEST(MigrateExistingResponseTest, WrittenFormsAndRoundTrip) {
  MigrateExistingResponse none;
  // A default response writes game and channel as empty strings and settings as null, and it omits
  // the two destination fields.
  EXPECT_EQ(to_text(none),
            R"({"adoptable_files":0,"bytes_saved":0,"migrated":[],"already_migrated":false,)"
            R"("reverified":false,"game":"","channel":"","adopted":[],"fetched":[],"missing":[],)"
            R"("settings":null,"settings_results":[],"staff_detected":[],"fetch_log":[],)"
            R"("attempts":0})");
  EXPECT_EQ(to_value(none).size(), 15u);
  const MigrateExistingResponse full = sample_response();
  const auto value = to_value(full);
  EXPECT_EQ(value.size(), 17u);
  std::vector<std::string> keys;
  // Collects keys in the order the ordered_json value holds them, which is the order the writer
  // emitted them.
  for (const auto& [key, unused] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "adoptable_files", "bytes_saved", "migrated", "already_migrated",
                      "reverified", "game", "channel", "destination_digest",
                      "destination_generation", "adopted", "fetched", "missing", "settings",
                      "settings_results", "staff_detected", "fetch_log", "attempts"}));
  EXPECT_EQ(value.dump(), to_text(full));
  auto back = from_text<MigrateExistingResponse>(to_text(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  // Absent lists and strings read back empty, so this minimal text equals a default response.
  auto minimal = from_text<MigrateExistingResponse>(
      R"({"adoptable_files":0,"bytes_saved":0,"migrated":[],"already_migrated":false,)"
      R"("reverified":false,"settings":null,"settings_results":[]})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, none);
}

// merge sums the counters and appends b's migrated, fetched, missing, settings_results and
// fetch_log after a's own entries. already_migrated ends false because b's was false. game,
// channel, the destination pair and settings are cleared. staff_detected keeps a's entries and
// drops b's /dropped, and adopted stays as a had it.
TEST(MigrateExistingResponseTest, MergeFoldsTheNextSource) {
  MigrateExistingResponse a = sample_response();
  a.adoptable_files = 2;
  a.bytes_saved = 10;
  a.attempts = 1;
  a.already_migrated = true;
  a.staff_detected = {"/home/u/.ostrel-staff"};
  MigrateExistingResponse b;
  b.adoptable_files = 3;
  b.bytes_saved = 5;
  b.attempts = 2;
  b.reverified = true;
  b.migrated = {"/other"};
  b.fetched = {"c.jar"};
  b.missing = {{"d.jar", "not adopted; would fetch"}};
  b.settings_results = {{"bava", "live", {"not_migrated", "export carries no settings", {}}}};
  b.fetch_log = {{"", "rejected", "refused pre-open: ../x"}};
  b.staff_detected = {"/dropped"};
  // a_before keeps a copy so the fields merge must leave alone can be compared afterwards.
  const MigrateExistingResponse a_before = a;

  a.merge(std::move(b));
  EXPECT_EQ(a.adoptable_files, 5u);
  EXPECT_EQ(a.bytes_saved, 15u);
  EXPECT_EQ(a.attempts, 3u);
  EXPECT_FALSE(a.already_migrated);
  EXPECT_TRUE(a.reverified);
  EXPECT_EQ(a.game, "");
  EXPECT_EQ(a.channel, "");
  EXPECT_FALSE(a.destination_digest);
  EXPECT_FALSE(a.destination_generation);
  EXPECT_FALSE(a.settings);
  EXPECT_EQ(a.migrated, (std::vector<std::string>{"/home/u/.ostrel", "/other"}));
  EXPECT_EQ(a.adopted, a_before.adopted);
  EXPECT_EQ(a.fetched, (std::vector<std::string>{"b.jar", "c.jar"}));
  EXPECT_EQ(a.missing.size(), 1u);
  ASSERT_EQ(a.settings_results.size(), 2u);
  EXPECT_EQ(a.settings_results[1].game, "bava");
  ASSERT_EQ(a.fetch_log.size(), 2u);
  EXPECT_EQ(a.fetch_log[1].kind, "rejected");
  EXPECT_EQ(a.staff_detected, a_before.staff_detected);
}

// Counters add with unsigned wraparound. UINT64_MAX plus 2 gives 1 and UINT64_MAX plus 1 gives 0.
// UINT32_MAX attempts plus 1 gives 0. already_migrated stays true because both sides had it set,
// and reverified stays false because neither did.
TEST(MigrateExistingResponseTest, MergeCountersWrap) {
  MigrateExistingResponse a;
  a.adoptable_files = UINT64_MAX;
  a.bytes_saved = UINT64_MAX;
  a.attempts = UINT32_MAX;
  a.already_migrated = true;
  MigrateExistingResponse b;
  b.adoptable_files = 2;
  b.bytes_saved = 1;
  b.attempts = 1;
  b.already_migrated = true;
  a.merge(std::move(b));
  EXPECT_EQ(a.adoptable_files, 1u);
  EXPECT_EQ(a.bytes_saved, 0u);
  EXPECT_EQ(a.attempts, 0u);
  EXPECT_TRUE(a.already_migrated);
  EXPECT_FALSE(a.reverified);
}

}  // namespace
}  // namespace launcher::api
