// The records of "trust-store.json": the persisted store with its anchor, floors, carried root
// transitions, retired anchors and news authorities. Every record refuses members it does not
// define; within a map a repeated key keeps its later value.
//
// Plain values; any thread. Stable: the document's keys and order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/game_manifest.hpp"
#include "codec/codec.hpp"
#include "trust/anchor.hpp"

namespace launcher::trust {

// Carried as read and written back; nothing checks or applies one.
struct RootTransition {
  std::uint32_t schema = 0;
  std::string purpose;
  std::uint32_t from_version = 0;
  std::uint32_t to_version = 0;
  std::string prev_key_id;
  std::string next_key_id;
  std::string next_public_key_hex;
  std::uint64_t not_after = 0;
  std::string prev_signature;
  std::string next_signature;
  friend bool operator==(const RootTransition&, const RootTransition&) = default;
};

// The news signing authority one game and flavor's manifests declared.
struct NewsAuthority {
  std::uint64_t epoch = 0;
  std::optional<catalog::NewsSigningKey> signing_key;  // none: the root anchor signs the feed
  std::uint32_t anchor_version = 0;
  friend bool operator==(const NewsAuthority&, const NewsAuthority&) = default;
};

struct PersistedTrustStore {
  std::uint32_t schema = 1;
  TrustAnchor anchor;
  std::uint64_t catalog_sequence_floor = 0;
  std::map<std::string, std::uint64_t> manifest_floors;  // "{game}/{channel}"
  std::map<std::string, std::uint64_t> launcher_floors;  // channel
  std::vector<RootTransition> transitions;
  std::vector<TrustAnchor> retired_anchors;
  std::map<std::string, NewsAuthority> news_authorities;  // "{game}/{flavor}"
  friend bool operator==(const PersistedTrustStore&, const PersistedTrustStore&) = default;
};

}  // namespace launcher::trust

namespace launcher::codec {

template <>
struct RecordTraits<trust::RootTransition> {
  using R = trust::RootTransition;
  static constexpr std::string_view name = "RootTransition";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("purpose", &R::purpose),
      field("from_version", &R::from_version),
      field("to_version", &R::to_version),
      field("prev_key_id", &R::prev_key_id),
      field("next_key_id", &R::next_key_id),
      field("next_public_key_hex", &R::next_public_key_hex),
      field("not_after", &R::not_after),
      field("prev_signature", &R::prev_signature),
      field("next_signature", &R::next_signature),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::trust::RootTransition);

template <>
struct RecordTraits<trust::NewsAuthority> {
  using R = trust::NewsAuthority;
  static constexpr std::string_view name = "NewsAuthority";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("epoch", &R::epoch),
      field("signing_key", &R::signing_key).default_absent(),
      field("anchor_version", &R::anchor_version),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::trust::NewsAuthority);

template <>
struct RecordTraits<trust::PersistedTrustStore> {
  using R = trust::PersistedTrustStore;
  static constexpr std::string_view name = "PersistedTrustStore";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("anchor", &R::anchor),
      field("catalog_sequence_floor", &R::catalog_sequence_floor).defaults([] {
        return std::uint64_t{0};
      }),
      field("manifest_floors", &R::manifest_floors).defaults([] {
        return std::map<std::string, std::uint64_t>{};
      }),
      field("launcher_floors", &R::launcher_floors).defaults([] {
        return std::map<std::string, std::uint64_t>{};
      }),
      field("transitions", &R::transitions).defaults([] {
        return std::vector<trust::RootTransition>{};
      }),
      field("retired_anchors", &R::retired_anchors).defaults([] {
        return std::vector<trust::TrustAnchor>{};
      }),
      field("news_authorities", &R::news_authorities).defaults([] {
        return std::map<std::string, trust::NewsAuthority>{};
      }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::trust::PersistedTrustStore);

}  // namespace launcher::codec
