// The catalog: for every published game and channel, the digest and revision of its current
// manifest. Unsigned; validated only for the developer command.
//
// Plain values; any thread. Stable: keys, order and reading rules are document content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.hpp"

namespace launcher::catalog {

struct CatalogTarget {
  std::string game;
  std::string channel;
  std::string manifest_digest;
  std::uint64_t manifest_revision = 0;
  friend bool operator==(const CatalogTarget&, const CatalogTarget&) = default;
};

struct Catalog {
  std::uint32_t schema = 0;
  std::string purpose;
  std::uint64_t catalog_sequence = 0;
  std::uint64_t not_after = 0;
  std::string key_id;
  std::vector<CatalogTarget> games;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

}  // namespace launcher::catalog

namespace launcher::codec {

template <>
struct RecordTraits<catalog::CatalogTarget> {
  using R = catalog::CatalogTarget;
  static constexpr std::string_view name = "CatalogTarget";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("game", &R::game),
      field("channel", &R::channel),
      field("manifest_digest", &R::manifest_digest),
      field("manifest_revision", &R::manifest_revision),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::CatalogTarget);

template <>
struct RecordTraits<catalog::Catalog> {
  using R = catalog::Catalog;
  static constexpr std::string_view name = "Catalog";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("purpose", &R::purpose),
      field("catalog_sequence", &R::catalog_sequence),
      field("not_after", &R::not_after),
      field("key_id", &R::key_id),
      field("games", &R::games).defaults([] { return std::vector<catalog::CatalogTarget>{}; }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::Catalog);

}  // namespace launcher::codec
