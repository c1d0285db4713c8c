// Development overrides of a signed-document source, carried inside requests: a local manifest
// with its signature sidecar (`DevManifestFixture`) and another update origin
// (`CheckUpdatesFixture`), each with an optional trust key pair. The records check form only;
// the commands that consume them decide what is allowed.
//
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>

#include "codec/codec.hpp"

namespace launcher::api {

struct DevManifestFixture {
  std::string manifest_path;
  std::string sig_path;
  std::optional<std::string> key_id;
  std::optional<std::string> public_key_hex;        // Ed25519 key, 64 lower-case hex characters
  std::optional<std::string> artifact_overlay_dir;  // stands in for the artifact host

  friend bool operator==(const DevManifestFixture&, const DevManifestFixture&) = default;
};

struct CheckUpdatesFixture {
  std::string origin;  // base URL of the update documents
  std::optional<std::string> key_id;
  std::optional<std::string> public_key_hex;

  friend bool operator==(const CheckUpdatesFixture&, const CheckUpdatesFixture&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::DevManifestFixture> {
  using R = api::DevManifestFixture;
  static constexpr std::string_view name = "DevManifestFixture";
  static constexpr auto fields = std::tuple{
      field("manifest_path", &R::manifest_path),
      field("sig_path", &R::sig_path),
      field("key_id", &R::key_id).default_absent().omit_absent(),
      field("public_key_hex", &R::public_key_hex).default_absent().omit_absent(),
      field("artifact_overlay_dir", &R::artifact_overlay_dir).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::DevManifestFixture);

template <>
struct RecordTraits<api::CheckUpdatesFixture> {
  using R = api::CheckUpdatesFixture;
  static constexpr std::string_view name = "CheckUpdatesFixture";
  static constexpr auto fields = std::tuple{
      field("origin", &R::origin),
      field("key_id", &R::key_id).default_absent().omit_absent(),
      field("public_key_hex", &R::public_key_hex).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::CheckUpdatesFixture);

}  // namespace launcher::codec
