// The install of one game and channel, and the cancellation of a running install by its
// operation id.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/fixtures.hpp"
#include "codec/codec.hpp"

namespace launcher::api {

// The "install_update" request. `version` is "latest", a release sequence or a manifest digest.
struct InstallUpdateRequest {
  std::string game;
  std::string channel;
  std::string version;
  std::optional<std::string> operation_id;
  std::optional<DevManifestFixture> manifest_fixture;  // honoured only in development mode

  friend bool operator==(const InstallUpdateRequest&, const InstallUpdateRequest&) = default;
};

// The "install_update" reply: either the committed generation (`installed`, `generation`,
// `verified_files`) or `up_to_date` alone. Only present fields are written.
struct InstallUpdateResponse {
  std::optional<std::string> installed;  // manifest digest, 64 lower-case hex characters
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> verified_files;
  std::optional<bool> up_to_date;

  friend bool operator==(const InstallUpdateResponse&, const InstallUpdateResponse&) = default;
};

// The "cancel_operation" request.
struct CancelOperationRequest {
  std::string operation_id;

  friend bool operator==(const CancelOperationRequest&, const CancelOperationRequest&) = default;
};

// The install that had committed before the cancel came.
struct CommittedInstallIdentity {
  std::string instance_id;  // the install's operation id
  std::string game;
  std::uint64_t version_generation = 0;

  friend bool operator==(const CommittedInstallIdentity&,
                         const CommittedInstallIdentity&) = default;
};

// The "cancel_operation" reply; `message` is "operation cancelled", "operation already committed"
// or "no such operation".
struct CancelOperationResponse {
  bool cancelled = false;
  std::string operation_id;
  std::string message;
  std::optional<CommittedInstallIdentity> committed;

  friend bool operator==(const CancelOperationResponse&, const CancelOperationResponse&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::InstallUpdateRequest> {
  using R = api::InstallUpdateRequest;
  static constexpr std::string_view name = "InstallUpdateRequest";
  static constexpr auto fields = std::tuple{
      field("game", &R::game),
      field("channel", &R::channel),
      field("version", &R::version),
      field("operation_id", &R::operation_id).optional().null_absent(),
      field("manifest_fixture", &R::manifest_fixture).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::InstallUpdateRequest);

template <>
struct RecordTraits<api::InstallUpdateResponse> {
  using R = api::InstallUpdateResponse;
  static constexpr std::string_view name = "InstallUpdateResponse";
  static constexpr auto fields = std::tuple{
      field("installed", &R::installed).default_absent().omit_absent(),
      field("generation", &R::generation).default_absent().omit_absent(),
      field<NullableCodec<SizeCodec>>("verified_files", &R::verified_files)
          .default_absent()
          .omit_absent(),
      field("up_to_date", &R::up_to_date).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::InstallUpdateResponse);

template <>
struct RecordTraits<api::CancelOperationRequest> {
  static constexpr std::string_view name = "CancelOperationRequest";
  static constexpr auto fields =
      std::tuple{field("operation_id", &api::CancelOperationRequest::operation_id)};
};
LAUNCHER_CODEC_EXTERN(launcher::api::CancelOperationRequest);

template <>
struct RecordTraits<api::CommittedInstallIdentity> {
  using R = api::CommittedInstallIdentity;
  static constexpr std::string_view name = "CommittedInstallIdentity";
  static constexpr auto fields = std::tuple{
      field("instance_id", &R::instance_id),
      field("game", &R::game),
      field("version_generation", &R::version_generation),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::CommittedInstallIdentity);

template <>
struct RecordTraits<api::CancelOperationResponse> {
  using R = api::CancelOperationResponse;
  static constexpr std::string_view name = "CancelOperationResponse";
  static constexpr auto fields = std::tuple{
      field("cancelled", &R::cancelled),
      field("operation_id", &R::operation_id),
      field("message", &R::message),
      field("committed", &R::committed).default_absent().null_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::CancelOperationResponse);

}  // namespace launcher::codec
