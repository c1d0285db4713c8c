// The verification of an installed game generation: which target, and which of its paths are
// damaged.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.hpp"

namespace launcher::api {

// The "verify_files" request.
struct VerifyFilesRequest {
  std::string game;
  std::string channel;

  friend bool operator==(const VerifyFilesRequest&, const VerifyFilesRequest&) = default;
};

// The "verify_files" reply. `valid` exactly when `corrupt_files` is empty; the paths are relative
// to the generation's directory, sorted by bytes, repeats kept.
struct VerifyFilesResponse {
  std::string game;
  std::string channel;
  bool valid = false;
  std::uint64_t checked_files = 0;  // the platform artifacts the manifest lists
  std::vector<std::string> corrupt_files;

  friend bool operator==(const VerifyFilesResponse&, const VerifyFilesResponse&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::VerifyFilesRequest> {
  using R = api::VerifyFilesRequest;
  static constexpr std::string_view name = "VerifyFilesRequest";
  static constexpr auto fields = std::tuple{
      field("game", &R::game),
      field("channel", &R::channel),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::VerifyFilesRequest);

template <>
struct RecordTraits<api::VerifyFilesResponse> {
  using R = api::VerifyFilesResponse;
  static constexpr std::string_view name = "VerifyFilesResponse";
  static constexpr auto fields = std::tuple{
      field("game", &R::game),
      field("channel", &R::channel),
      field("valid", &R::valid),
      field<SizeCodec>("checked_files", &R::checked_files),
      field("corrupt_files", &R::corrupt_files),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::VerifyFilesResponse);

}  // namespace launcher::codec
