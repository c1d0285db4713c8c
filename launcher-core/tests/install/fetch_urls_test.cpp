/*
 * Checks that artifact_fetch_urls walks a manifest platform by platform, giving each artifact's
 * URL and then its diffs' URLs, with repeated URLs kept. It also checks that a network policy
 * built from those URLs admits other paths on an origin it already lists.
 */
#include "install/fetch_urls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/network_policy.hpp"

namespace launcher::install {
namespace {

// The shape of the game manifest's records, as far as the URL walk reads them.
struct Diff {
  std::string url;
};
struct Artifact {
  std::string url;
  std::vector<Diff> diffs;
};
struct Bundle {
  std::vector<Artifact> artifacts;
};
struct Manifest {
  std::vector<Bundle> platforms;
};

TEST(FetchUrlsTest, EveryPlatformArtifactThenItsDiffs) {
  // Two platforms, each with one artifact and two diffs; the second platform's last diff repeats
  // the first platform's first diff URL.
  const Manifest manifest{{
      {{{"https://cdn.example/live/a",
         {{"https://cdn.example/live/a.d1"}, {"https://mirror.example/a.d2"}}}}},
      {{{"https://cdn.example/live/b",
         {{"https://cdn.example/live/b.d1"}, {"https://cdn.example/live/a.d1"}}}}},
  }};
  const auto urls = artifact_fetch_urls(manifest);
  EXPECT_EQ(urls, (std::vector<std::string_view>{
                      "https://cdn.example/live/a", "https://cdn.example/live/a.d1",
                      "https://mirror.example/a.d2", "https://cdn.example/live/b",
                      "https://cdn.example/live/b.d1", "https://cdn.example/live/a.d1"}));
  // The expected origin count is six, the same as the number of URLs passed in with the duplicate
  // included, not the two distinct hosts.
  const auto policy = net::policy_for_urls(urls);
  EXPECT_EQ(policy.origins.size(), 6u);
  // This path on mirror.example is not among the listed URLs, yet it passes, so the check admits
  // by origin and not by the exact URL.
  EXPECT_TRUE(net::check_url(policy, "https://mirror.example/other").has_value());
}

}  // namespace
}  // namespace launcher::install
