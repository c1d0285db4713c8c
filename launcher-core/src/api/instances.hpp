// The running game instances: the instance list with its `InstanceSummary` (also an element of
// the state snapshot), and stopping and focusing one instance.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"

namespace launcher::api {

// One game instance as the owner reports it. `status` is "starting", "running", "stopped",
// "crashed", "failed", "timeout", or "unknown" in the instance list only.
struct InstanceSummary {
  std::string instance_id;
  std::string game;
  std::string channel;
  std::string profile;
  std::uint32_t pid = 0;
  std::string status;
  std::string version_digest;
  std::optional<std::string> window_title;  // the owner never fills it

  friend bool operator==(const InstanceSummary&, const InstanceSummary&) = default;
};

// The "list_instances" request: only this game's instances when present.
struct ListInstancesRequest {
  std::optional<std::string> game;

  friend bool operator==(const ListInstancesRequest&, const ListInstancesRequest&) = default;
};

// The "list_instances" reply, sorted by instance id.
struct ListInstancesResponse {
  std::vector<InstanceSummary> instances;

  friend bool operator==(const ListInstancesResponse&, const ListInstancesResponse&) = default;
};

// The "stop_instance" request: `force` kills at once instead of after the grace.
struct StopInstanceRequest {
  std::string instance_id;
  bool force = false;

  friend bool operator==(const StopInstanceRequest&, const StopInstanceRequest&) = default;
};

// The "stop_instance" reply; `exit_code` only when the process exited by itself.
struct StopInstanceResponse {
  std::string instance_id;
  bool stopped = false;
  std::optional<std::int32_t> exit_code;

  friend bool operator==(const StopInstanceResponse&, const StopInstanceResponse&) = default;
};

// The "focus_instance" request.
struct FocusInstanceRequest {
  std::string instance_id;

  friend bool operator==(const FocusInstanceRequest&, const FocusInstanceRequest&) = default;
};

// The "focus_instance" reply.
struct FocusInstanceResponse {
  std::string instance_id;
  bool focused = false;

  friend bool operator==(const FocusInstanceResponse&, const FocusInstanceResponse&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::InstanceSummary> {
  using R = api::InstanceSummary;
  static constexpr std::string_view name = "InstanceSummary";
  static constexpr auto fields = std::tuple{
      field("instance_id", &R::instance_id),
      field("game", &R::game),
      field("channel", &R::channel),
      field("profile", &R::profile),
      field("pid", &R::pid),
      field("status", &R::status),
      field("version_digest", &R::version_digest),
      field("window_title", &R::window_title).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::InstanceSummary);

template <>
struct RecordTraits<api::ListInstancesRequest> {
  static constexpr std::string_view name = "ListInstancesRequest";
  static constexpr auto fields =
      std::tuple{field("game", &api::ListInstancesRequest::game).optional().null_absent()};
};
LAUNCHER_CODEC_EXTERN(launcher::api::ListInstancesRequest);

template <>
struct RecordTraits<api::ListInstancesResponse> {
  static constexpr std::string_view name = "ListInstancesResponse";
  static constexpr auto fields =
      std::tuple{field("instances", &api::ListInstancesResponse::instances)};
};
LAUNCHER_CODEC_EXTERN(launcher::api::ListInstancesResponse);

template <>
struct RecordTraits<api::StopInstanceRequest> {
  using R = api::StopInstanceRequest;
  static constexpr std::string_view name = "StopInstanceRequest";
  static constexpr auto fields = std::tuple{
      field("instance_id", &R::instance_id),
      field("force", &R::force).defaults([] { return false; }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::StopInstanceRequest);

template <>
struct RecordTraits<api::StopInstanceResponse> {
  using R = api::StopInstanceResponse;
  static constexpr std::string_view name = "StopInstanceResponse";
  static constexpr auto fields = std::tuple{
      field("instance_id", &R::instance_id),
      field("stopped", &R::stopped),
      field("exit_code", &R::exit_code).optional().null_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::StopInstanceResponse);

template <>
struct RecordTraits<api::FocusInstanceRequest> {
  static constexpr std::string_view name = "FocusInstanceRequest";
  static constexpr auto fields =
      std::tuple{field("instance_id", &api::FocusInstanceRequest::instance_id)};
};
LAUNCHER_CODEC_EXTERN(launcher::api::FocusInstanceRequest);

template <>
struct RecordTraits<api::FocusInstanceResponse> {
  using R = api::FocusInstanceResponse;
  static constexpr std::string_view name = "FocusInstanceResponse";
  static constexpr auto fields = std::tuple{
      field("instance_id", &R::instance_id),
      field("focused", &R::focused),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::FocusInstanceResponse);

}  // namespace launcher::codec
