// The two small records that travel with signed documents: the signature sidecar
// (`DetachedSignature`) beside every signed document, and one item of a news feed
// (`NewsPublishItem`).
//
// Plain values; any thread. Stable: keys, order and reading rules are document content; news
// items are written back by the news cache with absent optional fields left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/codec.hpp"

namespace launcher::catalog {

struct DetachedSignature {
  std::string algorithm;  // only "ed25519-sha256" verifies
  std::string key_id;
  std::string context;    // the signing role of the document kind
  std::string signature;  // 128 lowercase hexadecimal characters
  friend bool operator==(const DetachedSignature&, const DetachedSignature&) = default;
};

struct NewsPublishItem {
  std::string id;
  std::string game;
  std::string kind;
  std::string title;
  std::string summary;
  std::optional<std::string> image_url;
  std::optional<std::string> image_sha256;
  std::optional<std::string> link;
  std::uint64_t published_at = 0;
  std::optional<std::uint64_t> expires_at;
  bool retracted = false;
  friend bool operator==(const NewsPublishItem&, const NewsPublishItem&) = default;
};

}  // namespace launcher::catalog

namespace launcher::codec {

template <>
struct RecordTraits<catalog::DetachedSignature> {
  using R = catalog::DetachedSignature;
  static constexpr std::string_view name = "DetachedSignature";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("algorithm", &R::algorithm),
      field("key_id", &R::key_id),
      field("context", &R::context),
      field("signature", &R::signature),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::DetachedSignature);

template <>
struct RecordTraits<catalog::NewsPublishItem> {
  using R = catalog::NewsPublishItem;
  static constexpr std::string_view name = "NewsPublishItem";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("game", &R::game),
      field("kind", &R::kind),
      field("title", &R::title),
      field("summary", &R::summary),
      field("image_url", &R::image_url).default_absent().omit_absent(),
      field("image_sha256", &R::image_sha256).default_absent().omit_absent(),
      field("link", &R::link).default_absent().omit_absent(),
      field("published_at", &R::published_at),
      field("expires_at", &R::expires_at).default_absent().omit_absent(),
      field("retracted", &R::retracted).defaults([] { return false; }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::NewsPublishItem);

}  // namespace launcher::codec
