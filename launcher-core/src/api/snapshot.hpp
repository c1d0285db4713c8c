// The state snapshot (the whole state a page or client needs to draw itself, with the event
// stream position it continues from) and the subscription request.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/games.hpp"
#include "api/instances.hpp"
#include "api/news.hpp"
#include "api/settings.hpp"
#include "api/updates.hpp"
#include "codec/codec.hpp"

namespace launcher::api {

struct SnapshotResponse {
  std::vector<GameSummary> games;
  std::vector<InstanceSummary> instances;
  std::vector<UpdateSummary> updates;
  LauncherSettings settings;
  std::vector<NewsItem> news;
  std::string epoch;
  std::uint64_t cursor = 0;  // newest event sequence when the snapshot was taken
  std::vector<std::string> recovery_barrier;

  // Nothing in it: empty lists, the default settings, an empty epoch, cursor 0.
  static SnapshotResponse empty() { return SnapshotResponse{}; }

  friend bool operator==(const SnapshotResponse&, const SnapshotResponse&) = default;
};

// The "subscribe" params: resume after `since_sequence` of `epoch`, or from now when absent.
struct SubscribeRequest {
  std::optional<std::uint64_t> since_sequence;
  std::optional<std::string> epoch;

  friend bool operator==(const SubscribeRequest&, const SubscribeRequest&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::SnapshotResponse> {
  using R = api::SnapshotResponse;
  static constexpr std::string_view name = "SnapshotResponse";
  static constexpr auto fields = std::tuple{
      field("games", &R::games),
      field("instances", &R::instances),
      field("updates", &R::updates),
      field("settings", &R::settings),
      field("news", &R::news),
      field("epoch", &R::epoch),
      field<SizeCodec>("cursor", &R::cursor),
      field("recovery_barrier", &R::recovery_barrier).defaults([] {
        return std::vector<std::string>{};
      }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::SnapshotResponse);

template <>
struct RecordTraits<api::SubscribeRequest> {
  using R = api::SubscribeRequest;
  static constexpr std::string_view name = "SubscribeRequest";
  static constexpr auto fields = std::tuple{
      field<NullableCodec<SizeCodec>>("since_sequence", &R::since_sequence)
          .default_absent()
          .null_absent(),
      field("epoch", &R::epoch).default_absent().null_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::SubscribeRequest);

}  // namespace launcher::codec
