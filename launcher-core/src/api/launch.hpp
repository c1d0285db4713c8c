// The launch of one game instance from the installed generation of a game and channel.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"

namespace launcher::api {

// The "launch" request. Written with all seven keys, the optional ones as null.
struct LaunchRequest {
  std::string game;
  std::string channel;
  std::string profile;
  std::vector<std::string> extra_args;
  std::optional<std::string> operation_id;
  std::optional<std::string> expected_version;       // version digest the caller expects
  std::optional<std::uint64_t> expected_generation;  // generation number the caller expects

  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// The "launch" reply, made once the instance has confirmed its readiness.
struct LaunchResponse {
  std::string instance_id;  // "inst-" and a version 4 UUID
  std::string game;
  std::string channel;
  std::string profile;
  std::uint32_t pid = 0;
  std::string version;          // version digest of the started generation
  std::int64_t started_at = 0;  // Unix seconds
  std::optional<std::string> operation_id;

  friend bool operator==(const LaunchResponse&, const LaunchResponse&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::LaunchRequest> {
  using R = api::LaunchRequest;
  static constexpr std::string_view name = "LaunchRequest";
  static constexpr auto fields = std::tuple{
      field("game", &R::game),
      field("channel", &R::channel),
      field("profile", &R::profile),
      field("extra_args", &R::extra_args).defaults([] { return std::vector<std::string>{}; }),
      field("operation_id", &R::operation_id).optional().null_absent(),
      field("expected_version", &R::expected_version).optional().null_absent(),
      field<NullableCodec<SizeCodec>>("expected_generation", &R::expected_generation)
          .optional()
          .null_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::LaunchRequest);

template <>
struct RecordTraits<api::LaunchResponse> {
  using R = api::LaunchResponse;
  static constexpr std::string_view name = "LaunchResponse";
  static constexpr auto fields = std::tuple{
      field("instance_id", &R::instance_id),
      field("game", &R::game),
      field("channel", &R::channel),
      field("profile", &R::profile),
      field("pid", &R::pid),
      field("version", &R::version),
      field("started_at", &R::started_at),
      field("operation_id", &R::operation_id).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::LaunchResponse);

}  // namespace launcher::codec
