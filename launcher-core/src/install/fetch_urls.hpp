// The URLs an install of a verified game manifest may fetch, for its network policy: for every
// platform bundle in order, each artifact's URL followed by the URLs of its patch diffs. Every
// platform counts, not only this machine's; duplicates stay. The texts borrow from the manifest.
// Pure; any thread.
#pragma once

#include <string_view>
#include <vector>

namespace launcher::install {

// `Manifest` is the game manifest record: `platforms`, each with `artifacts`, each with `url` and
// `diffs`, each with `url`.
template <class Manifest>
std::vector<std::string_view> artifact_fetch_urls(const Manifest& manifest) {
  std::vector<std::string_view> urls;
  for (const auto& bundle : manifest.platforms) {
    for (const auto& artifact : bundle.artifacts) {
      urls.emplace_back(artifact.url);
      for (const auto& diff : artifact.diffs) urls.emplace_back(diff.url);
    }
  }
  return urls;
}

}  // namespace launcher::install
