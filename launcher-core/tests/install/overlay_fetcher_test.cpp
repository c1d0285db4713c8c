/*
 * Tests OverlayFetcher over a temporary directory tree, driving fetch through a helper that
 * records each chunk's size and all the bytes received. One test shows that only the URL's path
 * picks a file below the root, and that the file arrives in chunks, or in none when it is empty.
 * The other lists URLs that are refused with exact invalid-argument errors, and shows that a path
 * naming no file reports NotFound.
 */
#include "install/overlay_fetcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

// Outcome of one fetch, with chunk sizes in arrival order and the chunks joined into body.
struct Collected {
  std::expected<void, CoreError> result;
  std::vector<std::size_t> sizes;
  std::string body;
};

Collected fetch(const OverlayFetcher& fetcher, std::string_view url) {
  Collected out;
  // The sink never fails, so any error in result comes from the fetcher itself.
  const ChunkSink sink = [&](std::span<const std::byte> chunk) -> std::expected<void, CoreError> {
    out.sizes.push_back(chunk.size());
    out.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  };
  out.result = fetcher.fetch(url, sink);
  return out;
}

TEST(OverlayFetcherTest, MapsThePathBelowTheRoot) {
  testing::TempTree tree;
  tree.dir("live");
  tree.dir("live/a%20b");
  tree.file("live/a%20b/big", std::string(100'000, 'q'));
  tree.file("live/empty");
  const OverlayFetcher fetcher(tree.path());

  // Host, port, scheme and query play no part; escapes stay as written.
  for (const std::string_view url : {"https://cdn.example/live/a%20b/big",
                                     "http://other.example:8080/live/x/../a%20b/big?v=1"}) {
    // In the second URL, "x/../" is resolved before lookup; live/x does not exist, so a lookup
    // that kept the dot segment would fail.
    SCOPED_TRACE(url);
    const auto out = fetch(fetcher, url);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().debug();
    EXPECT_EQ(out.body, std::string(100'000, 'q'));
    // 100,000 bytes are expected as one 65,536-byte chunk followed by the 34,464 bytes left over.
    EXPECT_EQ(out.sizes, (std::vector<std::size_t>{65'536, 34'464}));
  }
  const auto empty = fetch(fetcher, "https://cdn.example/live/empty");
  ASSERT_TRUE(empty.result.has_value());
  // An empty file succeeds without ever calling the sink.
  EXPECT_TRUE(empty.sizes.empty());
}

TEST(OverlayFetcherTest, RefusesBeforeTouchingFiles) {
  testing::TempTree tree;
  tree.dir("live");
  tree.file("live/x", "x");
  const OverlayFetcher fetcher(tree.path());
  const auto refused = [](std::string message) {
    return CoreError::invalid_argument("install_update", std::move(message));
  };
  // Errors are compared whole, message included; a trailing slash or an empty segment counts as
  // escaping the overlay just as a bare root does.
  const std::pair<std::string_view, CoreError> cases[] = {
      {"not a url", refused("artifact URL does not parse: relative URL without a base")},
      {"ftp://cdn.example/live/x", refused("artifact URL scheme must be http(s)")},
      {"https://u:p@cdn.example/live/x", refused("artifact URL must not embed credentials")},
      {"https://cdn.example/live/", refused("artifact URL path escapes the overlay")},
      {"https://cdn.example/live//x", refused("artifact URL path escapes the overlay")},
      {"https://cdn.example/", refused("artifact URL path escapes the overlay")},
  };
  for (const auto& [url, error] : cases) {
    SCOPED_TRACE(url);
    const auto out = fetch(fetcher, url);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error(), error);
  }
  const auto missing = fetch(fetcher, "https://cdn.example/live/missing");
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_EQ(missing.result.error().kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(missing.result.error().field("entity"), "overlay-artifact");
  // The id is the URL followed by ": " and a detail the test does not pin down.
  EXPECT_TRUE(missing.result.error().field("id").starts_with("https://cdn.example/live/missing: "));
}

}  // namespace
}  // namespace launcher::install
