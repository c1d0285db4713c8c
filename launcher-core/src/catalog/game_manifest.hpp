// The signed game manifest: one release of one game on one channel, with its news section and
// one bundle per platform. Read from a parsed value by the verification pipeline and from bytes
// by the install store's manifest cache.
//
// Plain values; any thread. Stable: keys, order and reading rules are document content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/artifact.hpp"
#include "catalog/platform_codec.hpp"
#include "catalog/runtime_descriptor.hpp"
#include "codec/codec.hpp"

namespace launcher::catalog {

// Equal when both texts are byte-equal. Also kept in the trust store's news authorities.
struct NewsSigningKey {
  std::string key_id;
  std::string public_key_hex;
  friend bool operator==(const NewsSigningKey&, const NewsSigningKey&) = default;
};

struct ManifestNews {
  std::string feed_url;
  std::uint64_t authority_epoch = 0;
  std::optional<NewsSigningKey> signing_key;  // none: the root anchor signs the feed
  friend bool operator==(const ManifestNews&, const ManifestNews&) = default;
};

struct PlatformBundle {
  OsName os = OsName::windows;
  ArchName arch = ArchName::x86_64;
  std::string main_class;
  std::vector<std::string> jvm_args;
  std::vector<Artifact> artifacts;
  RuntimeDescriptor runtime;
  friend bool operator==(const PlatformBundle&, const PlatformBundle&) = default;
};

struct GameManifest {
  std::uint32_t schema = 0;
  std::string purpose;
  std::string game;
  std::string channel;
  std::string flavor;
  std::uint64_t release_sequence = 0;
  std::optional<std::uint32_t> max_instances;
  double rollout = 1.0;
  std::uint64_t not_after = 0;
  std::string key_id;
  ManifestNews news;
  std::vector<PlatformBundle> platforms;
  friend bool operator==(const GameManifest&, const GameManifest&) = default;
};

// The manifest from its complete bytes: one JSON value and only whitespace after it; a repeated
// key is refused. Failures carry their position.
codec::ReadResult<GameManifest> manifest_from_json_bytes(std::string_view bytes);

}  // namespace launcher::catalog

namespace launcher::codec {

template <>
struct RecordTraits<catalog::NewsSigningKey> {
  using R = catalog::NewsSigningKey;
  static constexpr std::string_view name = "NewsSigningKey";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("key_id", &R::key_id),
      field("public_key_hex", &R::public_key_hex),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::NewsSigningKey);

template <>
struct RecordTraits<catalog::ManifestNews> {
  using R = catalog::ManifestNews;
  static constexpr std::string_view name = "ManifestNews";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("feed_url", &R::feed_url),
      field("authority_epoch", &R::authority_epoch).defaults([] { return std::uint64_t{0}; }),
      field("signing_key", &R::signing_key).default_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::ManifestNews);

template <>
struct RecordTraits<catalog::PlatformBundle> {
  using R = catalog::PlatformBundle;
  static constexpr std::string_view name = "PlatformBundle";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("os", &R::os),
      field("arch", &R::arch),
      field("main_class", &R::main_class),
      field("jvm_args", &R::jvm_args).defaults([] { return std::vector<std::string>{}; }),
      field("artifacts", &R::artifacts).defaults([] { return std::vector<catalog::Artifact>{}; }),
      field("runtime", &R::runtime),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::PlatformBundle);

template <>
struct RecordTraits<catalog::GameManifest> {
  using R = catalog::GameManifest;
  static constexpr std::string_view name = "GameManifest";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("purpose", &R::purpose),
      field("game", &R::game),
      field("channel", &R::channel),
      field("flavor", &R::flavor),
      field("release_sequence", &R::release_sequence),
      field("max_instances", &R::max_instances).default_absent(),
      field("rollout", &R::rollout).defaults([] { return 1.0; }),
      field("not_after", &R::not_after),
      field("key_id", &R::key_id),
      field("news", &R::news),
      field("platforms", &R::platforms).defaults([] {
        return std::vector<catalog::PlatformBundle>{};
      }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::GameManifest);

}  // namespace launcher::codec
