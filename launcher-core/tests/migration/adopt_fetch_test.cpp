/*
 * Tests AdoptFetch, which serves a migration artifact by URL from the legacy source, then from a
 * staged copy directory, feeding its bytes to a chunk sink. The harness builds a temporary tree
 * with `home` and `staging` files, opens `home` as the SourceCap, and records each chunk's size
 * and the joined bytes. The first test checks chunk boundaries, the order of legacy before staged
 * lookup, the pre-serve hook count and the decision log. The second checks how changed, vanished,
 * linked and sink-failed serves fail, and the third checks `served_artifact_names`.
 */
#include "migration/adopt_fetch.hpp"

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "support/nested_file.hpp"
#include "support/temp_tree.hpp"

namespace launcher::migration {
namespace {

struct AdoptFetchHarness {
  testing::TempTree tree;
  std::shared_ptr<const SourceCap> source;
  std::vector<std::size_t> chunks;
  std::string received;
  // The sink captures `this`, so every chunk lands in this harness object's `chunks` and
  // `received`. The harness is only used where it is constructed.
  install::ChunkSink sink =
      [this](std::span<const std::byte> chunk) -> std::expected<void, CoreError> {
    chunks.push_back(chunk.size());
    received.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  };

  AdoptFetchHarness() {
    // 65'537 bytes is one more than a 65'536-byte chunk, so the expected split is 65'536 then 1.
    // The 65'536-byte file fills exactly one chunk, and the empty file should produce none.
    testing::nested_file(tree, "home/big", std::string(65'537, 'b'));
    testing::nested_file(tree, "home/exact", std::string(65'536, 'e'));
    testing::nested_file(tree, "home/empty", "");
    testing::nested_file(tree, "home/target", "t");
    testing::nested_file(tree, "staging/copy", "s");
    // The source is rooted at `home`, so relative names such as "big" resolve there.
    // `staging/copy` is outside it and is reachable only through the staged directory.
    auto opened = SourceCap::open(tree / "home", std::make_shared<SourceReadAudit>());
    EXPECT_TRUE(opened);
    source = *opened;
  }
  // The digest and size come from the bytes given here, not from the file on disk. Passing bytes
  // that differ from the file is how the tests build mismatching entries.
  ServeEntry entry(std::string rel, std::string_view bytes) const {
    return ServeEntry{std::move(rel), crypto::sha256_hex(bytes), bytes.size()};
  }
};

TEST(AdoptFetchTest, ServesLegacyBeforeStagedInBoundedChunksAndHooksOnce) {
  AdoptFetchHarness h;
  ServeMap classified{{"u:big", h.entry("big", std::string(65'537, 'b'))},
                      {"u:exact", h.entry("exact", std::string(65'536, 'e'))},
                      {"u:empty", h.entry("empty", "")}};
  AdoptFetch fetch(classified, DeniedTransport{}, h.source);
  auto staging = files::walk_path(h.tree / "staging", false);
  ASSERT_TRUE(staging);
  // "u:big" is also listed as staged under a missing name. The serve still succeeds and is logged
  // as legacy reuse, which shows the classified legacy entry is tried first. "u:copy" exists only
  // in the staged map.
  fetch.with_staged({{"u:big", h.entry("missing", "x")}, {"u:copy", h.entry("copy", "s")}},
                    std::make_shared<const files::CapDir>(std::move(*staging)));
  int hooked = 0;
  fetch.with_pre_serve_hook(
      std::make_shared<const PreServeHook>([&](const std::filesystem::path&) { ++hooked; }));

  // Each serve gets exactly its file's bytes, though it reuses the buffer of a longer one.
  ASSERT_TRUE(fetch.fetch("u:big", h.sink));
  // 65'537 bytes arrive as one full 65'536-byte chunk followed by a 1-byte chunk.
  EXPECT_EQ(h.chunks, (std::vector<std::size_t>{65'536, 1}));
  EXPECT_EQ(h.received, std::string(65'537, 'b'));
  h.chunks.clear();
  h.received.clear();
  ASSERT_TRUE(fetch.fetch("u:exact", h.sink));
  EXPECT_EQ(h.chunks, std::vector<std::size_t>{65'536});
  EXPECT_EQ(h.received, std::string(65'536, 'e'));
  h.chunks.clear();
  h.received.clear();
  ASSERT_TRUE(fetch.fetch("u:empty", h.sink));
  // A zero-length file never calls the sink.
  EXPECT_TRUE(h.chunks.empty());
  ASSERT_TRUE(fetch.fetch("u:copy", h.sink));
  EXPECT_EQ(h.received, "s");
  // Across four successful serves, the hook ran once in all.
  EXPECT_EQ(hooked, 1);

  // "u:other" is in neither map, and DeniedTransport refuses it. The result is not_found, logged
  // as "missing".
  auto denied = fetch.fetch("u:other", h.sink);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), CoreError::not_found("migration-artifact", "u:other"));

  const auto decisions = fetch.decisions();
  // Four serves plus the denial give five decisions, in call order.
  ASSERT_EQ(decisions.size(), 5u);
  EXPECT_EQ(decisions[0], (FetchDecision{"u:big", "adopted", "legacy reuse of big"}));
  EXPECT_EQ(decisions[3], (FetchDecision{"u:copy", "adopted", "staged reuse of copy"}));
  EXPECT_EQ(decisions[4], (FetchDecision{"u:other", "missing", "artifact access denied"}));
  EXPECT_TRUE(fetch.fetched_names().empty());
}

TEST(AdoptFetchTest, ChangedVanishedTamperedAndSinkFailures) {
  AdoptFetchHarness h;
  // "u:changed" expects the digest of "T" while the file holds "t", so the size matches but the
  // content does not. "u:gone" names a file that does not exist. "u:upper" carries a short
  // uppercase digest. Only "u:sink" matches the file.
  AdoptFetch fetch(ServeMap{{"u:changed", h.entry("target", "T")},
                            {"u:gone", h.entry("gone", "g")},
                            {"u:upper", ServeEntry{"target", "E3B0", 1}},
                            {"u:sink", h.entry("target", "t")}},
                   DeniedTransport{}, h.source);
  // A staged entry with no directory handle fails as vanished, with "no staging handle" in the
  // message.
  fetch.with_staged({{"u:staged", h.entry("copy", "s")}}, nullptr);

  auto changed = fetch.fetch("u:changed", h.sink);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(
      changed.error().fields()[0].starts_with("migration source changed mid-copy: u:changed"));
  auto gone = fetch.fetch("u:gone", h.sink);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().fields()[0].starts_with("migration legacy source vanished for u:gone"));
  ASSERT_FALSE(fetch.fetch("u:upper", h.sink));
  auto staged = fetch.fetch("u:staged", h.sink);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(),
            CoreError::io("migration legacy source vanished for u:staged: no staging handle"));

  // "linked" is a symlink to the matching file, yet serving through it fails as a Conflict and is
  // logged as "source-tampered". A separate AdoptFetch keeps this decision out of `fetch`'s log.
  h.tree.link("home/linked", "target");
  AdoptFetch linked(ServeMap{{"u:link", h.entry("linked", "t")}}, DeniedTransport{}, h.source);
  auto tampered = linked.fetch("u:link", h.sink);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind(), CoreError::Kind::Conflict);
  EXPECT_EQ(linked.decisions().at(0).kind, "source-tampered");

  const install::ChunkSink failing =
      [](std::span<const std::byte>) -> std::expected<void, CoreError> {
    return std::unexpected(CoreError::cancelled("op"));
  };
  // The sink's own error is returned unchanged.
  EXPECT_EQ(fetch.fetch("u:sink", failing).error(), CoreError::cancelled("op"));

  std::vector<std::string> kinds;
  for (const auto& d : fetch.decisions()) kinds.push_back(d.kind);
  // Only four kinds are listed, so the sink failure added no decision. The short uppercase digest
  // counts as a change, not as a vanished file.
  EXPECT_EQ(kinds, (std::vector<std::string>{"source-changed", "source-vanished", "source-changed",
                                             "source-vanished"}));
}

// Only artifacts whose URL is among the served URLs are named. "u:1" appears twice but each of its
// artifacts is listed once, and "u:3" matches no artifact. Names come back sorted.
TEST(AdoptFetchTest, ServedArtifactNamesAreSortedAndListedOnce) {
  std::vector<catalog::Artifact> artifacts(3);
  artifacts[0].name = "z.jar";
  artifacts[0].url = "u:1";
  artifacts[1].name = "a.jar";
  artifacts[1].url = "u:1";
  artifacts[2].name = "m.jar";
  artifacts[2].url = "u:2";
  EXPECT_EQ(served_artifact_names(artifacts, {"u:1", "u:1", "u:3"}),
            (std::vector<std::string>{"a.jar", "z.jar"}));
}

}  // namespace
}  // namespace launcher::migration
