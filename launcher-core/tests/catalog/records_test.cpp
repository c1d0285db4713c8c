// The signed documents' records: shapes, presence, positional forms and texts, from a value and
// from bytes, and the writers other modules store records with.

#include <gtest/gtest.h>

#include "api/golden.hpp"
#include "catalog/catalog_document.hpp"
#include "catalog/game_manifest.hpp"
#include "catalog/launcher_release.hpp"
#include "catalog/signed_extras.hpp"

namespace launcher::catalog {
namespace {

using api::testing::Golden;
using api::testing::text_outcome;
using api::testing::value_outcome;

// A runtime descriptor with all five members that RuntimeDescriptor accepts. It is spliced into
// the one platform case that should decode as ok.
constexpr std::string_view rt = R"({"version":"v","url":"u","sha256":"s","size":1,"files":[]})";

// Builds an object from schema through key_id, with no news, then appends `members` verbatim and
// closes the brace. Each case therefore adds or breaks exactly one member. `members` must start
// with a comma, and manifest_with("") is the case that reports the missing news.
std::string manifest_with(std::string_view members) {
  return std::string(R"({"schema":1,"purpose":"p","game":"g","channel":"c","flavor":"f",)"
                     R"("release_sequence":1,"not_after":2,"key_id":"k")") +
         std::string(members) + "}";
}

TEST(SignedRecordsTest, GameManifestFromAValue) {
  const std::string news = R"(,"news":{"feed_url":"u"})";
  // Each input is kept as an owned std::string because manifest_with returns a fresh string, and a
  // string_view into that temporary would dangle.
  struct Owned {
    std::string input;
    std::string_view expected;
  };
  // Object cases come first, then positional arrays in member order. A member with a default still
  // refuses an explicit null, as rollout and platforms show. Keys match case-sensitively, so
  // `Schema` is unknown. An array may stop after its last required value, so 11 values decode
  // without platforms, but a 13th value is refused. The length in the message is not always the
  // array's size: seven values report 8, while three report 3.
  const Owned cases[] = {
      {manifest_with(news), "ok"},
      {manifest_with(R"(,"news":null)"), "invalid type: null, expected struct ManifestNews"},
      {manifest_with(""), "missing field `news`"},
      {manifest_with(news + R"(,"rollout":null)"), "invalid type: null, expected f64"},
      {manifest_with(news + R"(,"platforms":null)"), "invalid type: null, expected a sequence"},
      {manifest_with(news + R"(,"max_instances":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {manifest_with(news + R"(,"Schema":1)"),
       "unknown field `Schema`, expected one of `schema`, `purpose`, `game`, `channel`, `flavor`, "
       "`release_sequence`, `max_instances`, `rollout`, `not_after`, `key_id`, `news`, "
       "`platforms`"},
      {manifest_with(R"(,"news":{"feed_url":"u","key_id":"k"})"),
       "unknown field `key_id`, expected one of `feed_url`, `authority_epoch`, `signing_key`"},
      {R"({"schema":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema":1,"release_sequence":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"([1,"p","g","c","f",1,null,1.0,2,"k",["u"]])", "ok"},
      {R"([1,"p","g","c","f",1,null])",
       "invalid length 8, expected struct GameManifest with 12 elements"},
      {R"([1,"p","g"])", "invalid length 3, expected struct GameManifest with 12 elements"},
      {R"([1,"p","g","c","f",1,null,1.0,2,"k",["u"],[],0])",
       "invalid length 13, expected fewer elements in array"},
      {manifest_with(news + R"(,"platforms":[{"os":"macos","arch":"aarch64","main_class":"m",)" +
                     "\"runtime\":" + std::string(rt) + "}]"),
       "ok"},
      {manifest_with(news + R"(,"platforms":[["linux","x86_64","m"]])"),
       "invalid length 5, expected struct PlatformBundle with 6 elements"},
      {manifest_with(news + R"(,"platforms":[{"os":"Linux"}])"),
       "unknown variant `Linux`, expected one of `windows`, `linux`, `macos`"},
      {manifest_with(news + R"(,"platforms":[{"os":"linux","arch":"x86_64","main_class":"m"}])"),
       "missing field `runtime`"},
  };
  // Streaming c.input names the failing case in the test output.
  for (const auto& c : cases)
    EXPECT_EQ(value_outcome<GameManifest>(c.input), c.expected) << c.input;

  // Decoding the smallest accepted document shows the defaults the object form fills in: rollout
  // 1.0, no max_instances, no platforms, and news with authority_epoch 0 and no signing_key.
  auto m = codec::from_value<GameManifest>(nlohmann::ordered_json::parse(manifest_with(news)));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rollout, 1.0);
  EXPECT_FALSE(m->max_instances);
  EXPECT_TRUE(m->platforms.empty());
  EXPECT_EQ(m->news.authority_epoch, 0u);
  EXPECT_FALSE(m->news.signing_key);
}

// Bytes are checked beyond the value form. Trailing whitespace passes. Any other trailing
// character is refused at column doc.size() + 1, because columns count from 1 and the stray x sits
// just past the last byte. A repeated key is refused where its second name ends: column 20 is the
// closing quote of the second "schema".
TEST(SignedRecordsTest, ManifestBytesEntryRefusesRepeatsAndTrailingBytes) {
  const std::string doc = manifest_with(R"(,"news":{"feed_url":"u"})");
  EXPECT_TRUE(manifest_from_json_bytes(doc + "\n \t\r"));
  EXPECT_EQ(manifest_from_json_bytes(doc + "x").error().text(),
            "trailing characters at line 1 column " + std::to_string(doc.size() + 1));
  auto repeated = manifest_from_json_bytes(R"({"schema":1,"schema":1})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().text(), "duplicate field `schema` at line 1 column 20");
  // Only the message is compared here, so the position of the lone 0xFF byte, which is not valid
  // UTF-8, stays out of the expectation.
  EXPECT_EQ(manifest_from_json_bytes("{\"schema\":1,\n\"purpose\":\"\xff\"}").error().message,
            "invalid unicode code point");
}

// Artifacts accept a four-value positional form of their seven members. Sizes are unsigned, so -1
// is refused. Null is refused for executable and diffs just as for required members.
TEST(SignedRecordsTest, ArtifactsDiffsAndRuntimes) {
  const Golden artifacts[] = {
      {R"({"name":"n","url":"u","sha256":"s","size":0})", "ok"},
      {R"(["n","u","s",1])", "ok"},
      {R"(["n","u","s"])", "invalid length 3, expected struct Artifact with 7 elements"},
      {R"({"name":"n","sha256":"s"})", "missing field `url`"},
      {R"({"name":"n","url":"u","sha256":"s","size":1,"executable":null})",
       "invalid type: null, expected a boolean"},
      {R"({"name":"n","url":"u","sha256":"s","size":1,"diffs":null})",
       "invalid type: null, expected a sequence"},
      {R"({"name":"n","url":"u","sha256":"s","size":-1})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : artifacts)
    EXPECT_EQ(value_outcome<Artifact>(c.input), c.expected) << c.input;
  const Golden diffs[] = {
      {R"(["n"])", "invalid length 2, expected struct ArtifactDiff with 7 elements"},
      {R"(["n","f","a","b"])", "invalid length 4, expected struct ArtifactDiff with 7 elements"},
      {R"({"name":"n","from":"a","from_hash":"h","url":"u","sha256":"s","size":1,"format":null})",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : diffs)
    EXPECT_EQ(value_outcome<ArtifactDiff>(c.input), c.expected) << c.input;
  // An absent format is filled with file-by-file-v1, while the explicit null in the table above is
  // refused.
  auto diff = codec::from_value<ArtifactDiff>(nlohmann::ordered_json::parse(
      R"({"name":"n","from":"a","from_hash":"h","url":"u","sha256":"s","size":1})"));
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->format, "file-by-file-v1");

  // A runtime needs files even when it is empty, and it has no os member, which is refused as
  // unknown.
  const Golden runtimes[] = {
      {R"({"version":"v","url":"u","sha256":"s","size":1})", "missing field `files`"},
      {R"({"version":"v","url":"u","sha256":"s","size":1,"files":null})",
       "invalid type: null, expected a sequence"},
      {R"({"version":"v","size":1})", "missing field `url`"},
      {R"({"version":"v","url":"u","sha256":"s","size":1,"files":[],"os":"linux"})",
       "unknown field `os`, expected one of `version`, `url`, `sha256`, `size`, `files`"},
  };
  for (const auto& c : runtimes) {
    EXPECT_EQ(value_outcome<RuntimeDescriptor>(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(value_outcome<RuntimeFile>(R"(["n","s"])"),
            "invalid length 2, expected struct RuntimeFile with 3 elements");
  // The writer emits members in declaration order without spaces; an empty list writes as [].
  EXPECT_EQ(codec::to_text(std::vector<RuntimeFile>{{"bin/java", "d", 3}}),
            R"([{"name":"bin/java","sha256":"d","size":3}])");
  EXPECT_EQ(codec::to_text(std::vector<RuntimeFile>{}), "[]");
}

TEST(SignedRecordsTest, CatalogReleaseSidecarAndNewsItem) {
  // A catalog needs five values and takes games as an optional sixth. Each games element must
  // decode as a CatalogTarget, so a bare integer is refused.
  const Golden catalogs[] = {
      {R"({"schema":1,"purpose":"p","catalog_sequence":1,"not_after":2,"key_id":"k"})", "ok"},
      {R"([1,"p",1,2,"k"])", "ok"},
      {R"([1,"p",1,2])", "invalid length 4, expected struct Catalog with 6 elements"},
      {R"({"schema":1,"purpose":"p","catalog_sequence":1,"not_after":2,"key_id":"k","games":null})",
       "invalid type: null, expected a sequence"},
      {R"({"flavor":"f"})",
       "unknown field `flavor`, expected one of `schema`, `purpose`, `catalog_sequence`, "
       "`not_after`, `key_id`, `games`"},
      {R"({"schema":1,"catalog_sequence":1,"not_after":2})", "missing field `purpose`"},
      {R"([1,"p",1,2,"k",[3]])", "invalid type: integer `3`, expected struct CatalogTarget"},
  };
  for (const auto& c : catalogs) EXPECT_EQ(value_outcome<Catalog>(c.input), c.expected) << c.input;

  // Release arrays need eight of their eleven values. An explicit null in the ninth position is
  // accepted, but a string there is refused as not f64, and the tenth, when present, must be a
  // string.
  const Golden releases[] = {
      {R"([1,"p","c","f",1,2,"k","v"])", "ok"},
      {R"([1,"p","c","f",1,2,"k"])",
       "invalid length 7, expected struct LauncherRelease with 11 elements"},
      {R"([1,"p","c","f",1,2,"k","v",null,5])", "invalid type: integer `5`, expected a string"},
      {R"([1,"p","c","f",1,2,"k","v","0.5"])", "invalid type: string \"0.5\", expected f64"},
      {R"({"schema":1,"purpose":"p","channel":"c","release_sequence":1})",
       "missing field `flavor`"},
  };
  for (const auto& c : releases) {
    EXPECT_EQ(value_outcome<LauncherRelease>(c.input), c.expected) << c.input;
  }
  // Decoding applies no range check, so a negative rollout_fraction comes through as -0.5.
  auto release = codec::from_value<LauncherRelease>(
      nlohmann::ordered_json::parse(R"([1,"p","c","f",1,2,"k","v",-0.5])"));
  ASSERT_TRUE(release);
  EXPECT_EQ(release->rollout_fraction, -0.5);

  EXPECT_EQ(value_outcome<DetachedSignature>(R"(["a","k","c"])"),
            "invalid length 3, expected struct DetachedSignature with 4 elements");
  // In object form the empty algorithm string raises no complaint; the first error reported is the
  // missing context.
  EXPECT_EQ(value_outcome<DetachedSignature>(R"({"algorithm":"","key_id":"k"})"),
            "missing field `context`");

  // A news item decodes from nine positional values. retracted refuses null even though it has a
  // default.
  const Golden items[] = {
      {R"(["i","g","k","t","s",null,null,null,1])", "ok"},
      {R"(["i","g","k","t","s",null])",
       "invalid length 8, expected struct NewsPublishItem with 11 elements"},
      {R"(["i","g","k"])", "invalid length 3, expected struct NewsPublishItem with 11 elements"},
      {R"({"id":"i","game":"g","kind":"k","title":"t","summary":"s","published_at":1,)"
       R"("retracted":null})",
       "invalid type: null, expected a boolean"},
  };
  for (const auto& c : items)
    EXPECT_EQ(value_outcome<NewsPublishItem>(c.input), c.expected) << c.input;
  auto item = codec::from_value<NewsPublishItem>(nlohmann::ordered_json::parse(
      R"({"id":"i","game":"g","kind":"k","title":"t","summary":"s","published_at":1,)"
      R"("expires_at":null})"));
  ASSERT_TRUE(item);
  // Writing back drops expires_at, which decoded from null as absent, and adds retracted as false,
  // so the written value differs from the input.
  EXPECT_EQ(codec::to_value(*item).dump(),
            R"({"id":"i","game":"g","kind":"k","title":"t","summary":"s","published_at":1,)"
            R"("retracted":false})");
  // A signing key writes its two members in declaration order.
  EXPECT_EQ(codec::to_text(NewsSigningKey{"k", "h"}), R"({"key_id":"k","public_key_hex":"h"})");
}

}  // namespace
}  // namespace launcher::catalog
