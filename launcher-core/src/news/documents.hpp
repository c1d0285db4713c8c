// The three documents of a game's news cache, as they stand on disk: "feed.json"
// (`NewsCacheDoc`), "image_refs.json" (`ImageRefsDoc`) and "sequence_{flavor}.json"
// (`NewsSequenceDoc`). Written compact, keys in table order; read leniently (unknown keys skipped,
// the document's own keys at most once).
//
// Plain values; any thread. Stable: the file forms are kept across launcher versions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"

namespace launcher::news {

inline constexpr std::uint32_t news_document_schema = 1;

struct NewsCacheDoc {
  std::uint32_t schema = news_document_schema;
  std::string game;
  std::string feed_url;
  std::int64_t last_updated = 0;
  // Each item as stored; the store judges them one by one after reading.
  std::vector<nlohmann::ordered_json> items;
};

struct ImageRefsDoc {
  std::uint32_t schema = news_document_schema;
  std::map<std::string, std::uint64_t> refs;
  std::map<std::string, std::uint64_t> downloaded;
};

struct NewsSequenceDoc {
  std::uint32_t schema = news_document_schema;
  std::string game;
  std::string flavor;
  std::uint64_t sequence = 0;
  std::string feed_digest;
  std::optional<std::uint64_t> issued_at;
  std::uint64_t authority_epoch = 0;
};

}  // namespace launcher::news

namespace launcher::codec {

template <>
struct RecordTraits<news::NewsCacheDoc> {
  using R = news::NewsCacheDoc;
  static constexpr std::string_view name = "NewsCacheDoc";
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),     field("game", &R::game),
      field("feed_url", &R::feed_url), field("last_updated", &R::last_updated),
      field("items", &R::items),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::news::NewsCacheDoc);

template <>
struct RecordTraits<news::ImageRefsDoc> {
  using R = news::ImageRefsDoc;
  static constexpr std::string_view name = "ImageRefsDoc";
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("refs", &R::refs),
      field("downloaded", &R::downloaded).defaults([] {
        return std::map<std::string, std::uint64_t>{};
      }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::news::ImageRefsDoc);

template <>
struct RecordTraits<news::NewsSequenceDoc> {
  using R = news::NewsSequenceDoc;
  static constexpr std::string_view name = "NewsSequenceDoc";
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("game", &R::game),
      field("flavor", &R::flavor),
      field("sequence", &R::sequence),
      field("feed_digest", &R::feed_digest),
      field("issued_at", &R::issued_at).default_absent().omit_absent(),
      field("authority_epoch", &R::authority_epoch).defaults([] { return std::uint64_t{0}; }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::news::NewsSequenceDoc);

}  // namespace launcher::codec
