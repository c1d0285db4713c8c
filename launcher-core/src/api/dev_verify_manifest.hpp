// The records of the developer command "dev.verify_manifest": which manifest and sidecar files to
// verify against which expectations, and the verdict. The daemon only reads the request from the
// params value and only writes the response into the reply's data.
//
// Plain values; any thread. Stable: keys and reading rules are the IPC peers' interface.
#pragma once

#include <optional>
#include <string>

#include "codec/codec.hpp"

namespace launcher::api {

// The pairs (`key_id`, `public_key_hex`) and (`expected_os`, `expected_arch`) are checked by the
// command, not by the reader.
struct DevVerifyManifestRequest {
  std::string bytes_path;
  std::string sig_path;
  std::string expected_game;
  std::string expected_channel;
  std::optional<std::string> key_id;
  std::optional<std::string> public_key_hex;
  std::optional<std::string> expected_flavor;  // the command takes "public" when absent
  std::optional<std::string> expected_os;
  std::optional<std::string> expected_arch;
  friend bool operator==(const DevVerifyManifestRequest&,
                         const DevVerifyManifestRequest&) = default;
};

struct DevVerifyManifestResponse {
  bool valid = false;
  // Present exactly when `valid` is false: the verification failure's kebab-case code.
  std::optional<std::string> reason;
  friend bool operator==(const DevVerifyManifestResponse&,
                         const DevVerifyManifestResponse&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::DevVerifyManifestRequest> {
  using R = api::DevVerifyManifestRequest;
  static constexpr std::string_view name = "DevVerifyManifestRequest";
  static constexpr auto fields = std::tuple{
      field("bytes_path", &R::bytes_path),
      field("sig_path", &R::sig_path),
      field("expected_game", &R::expected_game),
      field("expected_channel", &R::expected_channel),
      field("key_id", &R::key_id).default_absent().omit_absent(),
      field("public_key_hex", &R::public_key_hex).default_absent().omit_absent(),
      field("expected_flavor", &R::expected_flavor).default_absent().omit_absent(),
      field("expected_os", &R::expected_os).default_absent().omit_absent(),
      field("expected_arch", &R::expected_arch).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::DevVerifyManifestRequest);

template <>
struct RecordTraits<api::DevVerifyManifestResponse> {
  using R = api::DevVerifyManifestResponse;
  static constexpr std::string_view name = "DevVerifyManifestResponse";
  static constexpr auto fields = std::tuple{
      field("valid", &R::valid),
      field("reason", &R::reason).optional().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::DevVerifyManifestResponse);

}  // namespace launcher::codec
