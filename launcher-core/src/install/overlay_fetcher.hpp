// A fetcher that reads from a local directory instead of the network: the URL's path segments,
// as written (escapes not decoded), name a file below `root`; host, port, scheme and query play no
// part. Developer fixtures use it for installs, news images and self-update payloads.
//
// Threads: immutable; blocks the calling thread for its file reads; any number at once.
#pragma once

#include <filesystem>

#include "install/artifact_fetch.hpp"

namespace launcher::install {

class OverlayFetcher final : public ArtifactFetch {
 public:
  explicit OverlayFetcher(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // Failures (command "install_update"): InvalidArgument "artifact URL does not parse: {}",
  // "artifact URL scheme must be http(s)", "artifact URL must not embed credentials", "artifact URL
  // path escapes the overlay" (an empty, "." or ".." segment); NotFound {"overlay-artifact",
  // "{url}: {error}"} when the file cannot be opened; Io "overlay artifact read failed for {url}:
  // {error}".
  std::expected<void, CoreError> fetch(std::string_view url, const ChunkSink& sink,
                                       const FetchCancel* cancel = nullptr) const override;

 private:
  std::filesystem::path root_;
};

}  // namespace launcher::install
