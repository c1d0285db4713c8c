// The files a platform bundle installs (`Artifact`) and the patches that rebuild one from an
// older file (`ArtifactDiff`). They stand only inside a game manifest.
//
// Plain values; any thread. Stable: keys, order and reading rules are document content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"

namespace launcher::catalog {

// The patch format a diff takes when it names none: "file-by-file-v1".
std::string default_diff_format();

struct ArtifactDiff {
  std::string name;
  std::string format = default_diff_format();
  std::string from;
  std::string from_hash;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const ArtifactDiff&, const ArtifactDiff&) = default;
};

struct Artifact {
  std::string name;  // relative path inside the install
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  bool executable = false;
  std::optional<std::string> symlink_target;  // refused by verification whenever present
  std::vector<ArtifactDiff> diffs;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

}  // namespace launcher::catalog

namespace launcher::codec {

template <>
struct RecordTraits<catalog::ArtifactDiff> {
  using R = catalog::ArtifactDiff;
  static constexpr std::string_view name = "ArtifactDiff";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("name", &R::name), field("format", &R::format).defaults(&catalog::default_diff_format),
      field("from", &R::from), field("from_hash", &R::from_hash),
      field("url", &R::url),   field("sha256", &R::sha256),
      field("size", &R::size),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::ArtifactDiff);

template <>
struct RecordTraits<catalog::Artifact> {
  using R = catalog::Artifact;
  static constexpr std::string_view name = "Artifact";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("name", &R::name),
      field("url", &R::url),
      field("sha256", &R::sha256),
      field("size", &R::size),
      field("executable", &R::executable).defaults([] { return false; }),
      field("symlink_target", &R::symlink_target).default_absent(),
      field("diffs", &R::diffs).defaults([] { return std::vector<catalog::ArtifactDiff>{}; }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::Artifact);

}  // namespace launcher::codec
