// The records of the "fetch_news" command: the request with its optional local feed override,
// and the counters of what the refresh changed.
//
// Plain values; any thread. Stable: the keys, their order and the reading rules cross the owner
// IPC and reach the page. The request is read from and written to JSON values; the response is
// written as a JSON value or compact text and read back from the text of a reply envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/codec.hpp"

namespace launcher::api {

// A development override: verify and ingest the feed from local files instead of fetching it.
// Paths are used as given; a relative one resolves against the daemon's working directory.
struct DevNewsFixture {
  std::string feed_path;
  std::string sig_path;
  // The fixture trust anchor; the pairing of the two is the command's rule, not the reader's.
  std::optional<std::string> key_id;
  std::optional<std::string> public_key_hex;
  // Images are read from here instead of being fetched; absent: fetched over the network.
  std::optional<std::string> image_overlay_dir;
  friend bool operator==(const DevNewsFixture&, const DevNewsFixture&) = default;
};

struct FetchNewsRequest {
  // Absent: every installed game that has a cached manifest.
  std::optional<std::string> game;
  std::optional<DevNewsFixture> feed_fixture;
  friend bool operator==(const FetchNewsRequest&, const FetchNewsRequest&) = default;
};

// One answer for the whole command; over several games the counters are saturating sums and
// `last_updated` the largest of the games' times.
struct FetchNewsResponse {
  std::uint64_t new_items = 0;  // key "new"
  std::uint64_t images = 0;
  std::uint64_t skipped = 0;
  std::int64_t last_updated = 0;  // Unix seconds
  friend bool operator==(const FetchNewsResponse&, const FetchNewsResponse&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::DevNewsFixture> {
  using R = api::DevNewsFixture;
  static constexpr std::string_view name = "DevNewsFixture";
  static constexpr auto fields = std::tuple{
      field("feed_path", &R::feed_path),
      field("sig_path", &R::sig_path),
      field("key_id", &R::key_id).default_absent().omit_absent(),
      field("public_key_hex", &R::public_key_hex).default_absent().omit_absent(),
      field("image_overlay_dir", &R::image_overlay_dir).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::DevNewsFixture);

template <>
struct RecordTraits<api::FetchNewsRequest> {
  using R = api::FetchNewsRequest;
  static constexpr std::string_view name = "FetchNewsRequest";
  static constexpr auto fields = std::tuple{
      field("game", &R::game).optional().null_absent(),
      field("feed_fixture", &R::feed_fixture).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::FetchNewsRequest);

template <>
struct RecordTraits<api::FetchNewsResponse> {
  using R = api::FetchNewsResponse;
  static constexpr std::string_view name = "FetchNewsResponse";
  static constexpr auto fields = std::tuple{
      field("new", &R::new_items),
      field("images", &R::images),
      field("skipped", &R::skipped).defaults([] { return std::uint64_t{0}; }),
      field("last_updated", &R::last_updated),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::FetchNewsResponse);

}  // namespace launcher::codec
