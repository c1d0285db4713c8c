// The signed launcher release: the current launcher build of one channel, with one download per
// platform.
//
// Plain values; any thread. Stable: keys, order and reading rules are document content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/platform_codec.hpp"
#include "codec/codec.hpp"

namespace launcher::catalog {

// Carries the same download fields as Artifact (url, sha256, size), keyed by an os/arch pair
// instead of a name.
struct LauncherPlatform {
  OsName os = OsName::windows;
  ArchName arch = ArchName::x86_64;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::string> build_identity;
  friend bool operator==(const LauncherPlatform&, const LauncherPlatform&) = default;
};

// Unlike GameManifest, a release names no game and has no news section. Its rollout and minimum
// version are optionals rather than values with a default.
struct LauncherRelease {
  std::uint32_t schema = 0;
  std::string purpose;
  std::string channel;
  std::string flavor;
  std::uint64_t release_sequence = 0;
  std::uint64_t not_after = 0;
  std::string key_id;
  std::string version;
  std::optional<double> rollout_fraction;
  std::optional<std::string> minimum_version;
  std::vector<LauncherPlatform> platforms;
  friend bool operator==(const LauncherRelease&, const LauncherRelease&) = default;
};

}  // namespace launcher::catalog

namespace launcher::codec {

template <>
struct RecordTraits<catalog::LauncherPlatform> {
  using R = catalog::LauncherPlatform;
  static constexpr std::string_view name = "LauncherPlatform";
  static constexpr bool strict = true;
  // Only build_identity has a fallback here: when it is absent, it stays an empty optional.
  static constexpr auto fields = std::tuple{
      field("os", &R::os),     field("arch", &R::arch),
      field("url", &R::url),   field("sha256", &R::sha256),
      field("size", &R::size), field("build_identity", &R::build_identity).default_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::LauncherPlatform);

template <>
struct RecordTraits<catalog::LauncherRelease> {
  using R = catalog::LauncherRelease;
  static constexpr std::string_view name = "LauncherRelease";
  static constexpr bool strict = true;
  // Every key except rollout_fraction, minimum_version and platforms is read with no default.
  // Platforms falls back to an empty list, so a release with no downloads still reads.
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("purpose", &R::purpose),
      field("channel", &R::channel),
      field("flavor", &R::flavor),
      field("release_sequence", &R::release_sequence),
      field("not_after", &R::not_after),
      field("key_id", &R::key_id),
      field("version", &R::version),
      field("rollout_fraction", &R::rollout_fraction).default_absent(),
      field("minimum_version", &R::minimum_version).default_absent(),
      field("platforms", &R::platforms).defaults([] {
        return std::vector<catalog::LauncherPlatform>{};
      }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::LauncherRelease);

}  // namespace launcher::codec
