// The update check: which games and channels to check, and one `UpdateSummary` per target. The
// summary is also an element of the state snapshot.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/fixtures.hpp"
#include "codec/codec.hpp"

namespace launcher::api {

// The "check_updates" request. Absent game or channel widens the selection; the command checks
// the ids and whether the fixture is allowed.
struct CheckUpdatesRequest {
  std::optional<std::string> game;
  std::optional<std::string> channel;
  std::optional<CheckUpdatesFixture> fixture;

  friend bool operator==(const CheckUpdatesRequest&, const CheckUpdatesRequest&) = default;
};

// What the update checker knows about one game and channel.
struct UpdateSummary {
  std::string game;
  std::string channel;
  std::optional<std::string> current_version;  // installed release sequence, in decimal
  std::string candidate_version;               // candidate sequence, else current, else "0"
  bool has_update = false;
  // "eligible", "up_to_date", "paused", "not_enrolled", "quarantined" or "check_failed".
  std::string rollout_verdict;
  bool installed = false;
  std::optional<std::uint64_t> last_checked;  // Unix seconds

  friend bool operator==(const UpdateSummary&, const UpdateSummary&) = default;
};

// The "check_updates" reply: one summary per selected target, in selection order.
struct CheckUpdatesResponse {
  std::vector<UpdateSummary> updates;

  friend bool operator==(const CheckUpdatesResponse&, const CheckUpdatesResponse&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::CheckUpdatesRequest> {
  using R = api::CheckUpdatesRequest;
  static constexpr std::string_view name = "CheckUpdatesRequest";
  static constexpr auto fields = std::tuple{
      field("game", &R::game).optional().null_absent(),
      field("channel", &R::channel).optional().null_absent(),
      field("fixture", &R::fixture).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::CheckUpdatesRequest);

template <>
struct RecordTraits<api::UpdateSummary> {
  using R = api::UpdateSummary;
  static constexpr std::string_view name = "UpdateSummary";
  static constexpr auto fields = std::tuple{
      field("game", &R::game),
      field("channel", &R::channel),
      field("current_version", &R::current_version).optional().null_absent(),
      field("candidate_version", &R::candidate_version),
      field("has_update", &R::has_update),
      field("rollout_verdict", &R::rollout_verdict),
      field("installed", &R::installed).defaults([] { return false; }).omit_false(),
      field("last_checked", &R::last_checked).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::UpdateSummary);

template <>
struct RecordTraits<api::CheckUpdatesResponse> {
  static constexpr std::string_view name = "CheckUpdatesResponse";
  static constexpr auto fields = std::tuple{field("updates", &api::CheckUpdatesResponse::updates)};
};
LAUNCHER_CODEC_EXTERN(launcher::api::CheckUpdatesResponse);

}  // namespace launcher::codec
