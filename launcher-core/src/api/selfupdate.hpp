// The records of the launcher's own update: "self_update_check" asks whether a newer launcher
// release applies to this installation, "apply_self_update" stages it and hands over to it.
//
// Plain values; any thread. Stable: keys, their order, the outcome words and the reading rules
// cross the owner IPC and reach the page. Requests are read from and written to JSON values;
// responses are written as JSON values or compact text and read back from a reply's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/fixtures.hpp"
#include "codec/codec.hpp"

namespace launcher::api {

struct SelfUpdateCheckRequest {
  // Replaces the built-in launcher-release origin; used only without `update_fixture`.
  std::optional<std::string> origin;
  // Development only: a local launcher release document in place of the fetched one.
  std::optional<DevManifestFixture> update_fixture;
  friend bool operator==(const SelfUpdateCheckRequest&, const SelfUpdateCheckRequest&) = default;
};

struct ApplySelfUpdateRequest {
  // Absent: the daemon makes a fresh one.
  std::optional<std::string> operation_id;
  std::optional<DevManifestFixture> update_fixture;
  std::optional<std::string> origin;
  // The launcher payload is read from here instead of being downloaded (still checked against the
  // signed size and digest); absent: the fixture's overlay folder, else the download.
  std::optional<std::string> artifact_overlay_dir;
  friend bool operator==(const ApplySelfUpdateRequest&, const ApplySelfUpdateRequest&) = default;
};

struct SelfUpdateCheckResponse {
  std::string state;  // one of `self_update_state`
  std::string current_version;
  std::optional<std::string> candidate_version;
  std::optional<std::string> release_notes;  // never filled by the check
  std::optional<bool> enrolled;              // the rollout verdict
  std::optional<bool> required;  // the release's minimum version is above this launcher's
  friend bool operator==(const SelfUpdateCheckResponse&, const SelfUpdateCheckResponse&) = default;
};

struct ApplySelfUpdateResponse {
  std::string state;  // one of `self_update_state`
  // True when the daemon fenced its own authority before answering, because ownership passes (or
  // must pass) to another launcher generation.
  bool restart_required = false;
  friend bool operator==(const ApplySelfUpdateResponse&, const ApplySelfUpdateResponse&) = default;
};

// The outcome words. The check answers "skipped-dev-run", "update-available", "up-to-date" or
// "check-failed"; the apply "skipped-dev-run", "up-to-date", "applying" or "rolled-back".
namespace self_update_state {
inline constexpr std::string_view skipped_dev_run = "skipped-dev-run";
inline constexpr std::string_view update_available = "update-available";
inline constexpr std::string_view up_to_date = "up-to-date";
inline constexpr std::string_view check_failed = "check-failed";
inline constexpr std::string_view applying = "applying";
inline constexpr std::string_view rolled_back = "rolled-back";
}  // namespace self_update_state

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::SelfUpdateCheckRequest> {
  using R = api::SelfUpdateCheckRequest;
  static constexpr std::string_view name = "SelfUpdateCheckRequest";
  static constexpr auto fields = std::tuple{
      field("origin", &R::origin).default_absent().null_absent(),
      field("update_fixture", &R::update_fixture).default_absent().null_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::SelfUpdateCheckRequest);

template <>
struct RecordTraits<api::ApplySelfUpdateRequest> {
  using R = api::ApplySelfUpdateRequest;
  static constexpr std::string_view name = "ApplySelfUpdateRequest";
  static constexpr auto fields = std::tuple{
      field("operation_id", &R::operation_id).optional().null_absent(),
      field("update_fixture", &R::update_fixture).default_absent().null_absent(),
      field("origin", &R::origin).default_absent().null_absent(),
      field("artifact_overlay_dir", &R::artifact_overlay_dir).default_absent().null_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::ApplySelfUpdateRequest);

template <>
struct RecordTraits<api::SelfUpdateCheckResponse> {
  using R = api::SelfUpdateCheckResponse;
  static constexpr std::string_view name = "SelfUpdateCheckResponse";
  static constexpr auto fields = std::tuple{
      field("state", &R::state),
      field("current_version", &R::current_version),
      field("candidate_version", &R::candidate_version).optional().null_absent(),
      field("release_notes", &R::release_notes).optional().null_absent(),
      field("enrolled", &R::enrolled).default_absent().omit_absent(),
      field("required", &R::required).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::SelfUpdateCheckResponse);

template <>
struct RecordTraits<api::ApplySelfUpdateResponse> {
  using R = api::ApplySelfUpdateResponse;
  static constexpr std::string_view name = "ApplySelfUpdateResponse";
  static constexpr auto fields = std::tuple{
      field("state", &R::state),
      field("restart_required", &R::restart_required),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::ApplySelfUpdateResponse);

}  // namespace launcher::codec
