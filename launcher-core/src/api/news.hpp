// The news records: `NewsItem` as the page shows it (also carried by the state snapshot), and the
// requests and replies of "get_news" and "get_important".
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"

namespace launcher::api {

struct NewsItem {
  std::string id;
  std::string game;
  std::string kind;  // "important" marks a notice that "get_important" may pick
  std::string title;
  std::string summary;
  std::optional<std::string> image_url;  // items that the core makes never carry it
  std::optional<std::string> image_digest;
  std::optional<std::string> image_cache_path;  // verified local copy of the image
  std::int64_t published_at = 0;                // Unix seconds
  std::string link;

  friend bool operator==(const NewsItem&, const NewsItem&) = default;
};

// The "get_news" request: absent game is every cached game; absent limit is no limit.
struct GetNewsRequest {
  std::optional<std::string> game;
  std::optional<std::uint64_t> limit;

  friend bool operator==(const GetNewsRequest&, const GetNewsRequest&) = default;
};

// The "get_news" reply, newest first.
struct GetNewsResponse {
  std::vector<NewsItem> items;
  bool rendered_from_cache = false;
  std::int64_t last_updated = 0;  // least recent fetch among the caches read; 0 for none

  friend bool operator==(const GetNewsResponse&, const GetNewsResponse&) = default;
};

// The "get_important" request.
struct GetImportantRequest {
  std::optional<std::string> game;

  friend bool operator==(const GetImportantRequest&, const GetImportantRequest&) = default;
};

// The "get_important" reply: at most one item per game, newest first.
struct GetImportantResponse {
  std::vector<NewsItem> items;

  friend bool operator==(const GetImportantResponse&, const GetImportantResponse&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::NewsItem> {
  using R = api::NewsItem;
  static constexpr std::string_view name = "NewsItem";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("game", &R::game),
      field("kind", &R::kind),
      field("title", &R::title),
      field("summary", &R::summary),
      field("image_url", &R::image_url).optional().null_absent(),
      field("image_digest", &R::image_digest).default_absent().omit_absent(),
      field("image_cache_path", &R::image_cache_path).default_absent().omit_absent(),
      field("published_at", &R::published_at),
      field("link", &R::link),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::NewsItem);

template <>
struct RecordTraits<api::GetNewsRequest> {
  using R = api::GetNewsRequest;
  static constexpr std::string_view name = "GetNewsRequest";
  static constexpr auto fields = std::tuple{
      field("game", &R::game).optional().null_absent(),
      field("limit", &R::limit).optional().null_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::GetNewsRequest);

template <>
struct RecordTraits<api::GetNewsResponse> {
  using R = api::GetNewsResponse;
  static constexpr std::string_view name = "GetNewsResponse";
  static constexpr auto fields = std::tuple{
      field("items", &R::items),
      field("rendered_from_cache", &R::rendered_from_cache),
      field("last_updated", &R::last_updated).defaults([] { return std::int64_t{0}; }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::GetNewsResponse);

template <>
struct RecordTraits<api::GetImportantRequest> {
  static constexpr std::string_view name = "GetImportantRequest";
  static constexpr auto fields =
      std::tuple{field("game", &api::GetImportantRequest::game).optional().null_absent()};
};
LAUNCHER_CODEC_EXTERN(launcher::api::GetImportantRequest);

template <>
struct RecordTraits<api::GetImportantResponse> {
  static constexpr std::string_view name = "GetImportantResponse";
  static constexpr auto fields = std::tuple{field("items", &api::GetImportantResponse::items)};
};
LAUNCHER_CODEC_EXTERN(launcher::api::GetImportantResponse);

}  // namespace launcher::codec
