// The game list: the games that the owner daemon offers and their channels. `GameSummary` is
// also an element of the state snapshot.
//
// Plain values; any thread.
#pragma once

#include <string>
#include <vector>

#include "codec/codec.hpp"

namespace launcher::api {

struct GameSummary {
  std::string id;    // "ostrel" or "bava"
  std::string name;  // the command service fills it with the id
  std::vector<std::string> channels;

  friend bool operator==(const GameSummary&, const GameSummary&) = default;
};

// The "list_games" reply.
struct ListGamesResponse {
  std::vector<GameSummary> games;

  friend bool operator==(const ListGamesResponse&, const ListGamesResponse&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::GameSummary> {
  using R = api::GameSummary;
  static constexpr std::string_view name = "GameSummary";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("channels", &R::channels),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::GameSummary);

template <>
struct RecordTraits<api::ListGamesResponse> {
  static constexpr std::string_view name = "ListGamesResponse";
  static constexpr auto fields = std::tuple{field("games", &api::ListGamesResponse::games)};
};
LAUNCHER_CODEC_EXTERN(launcher::api::ListGamesResponse);

}  // namespace launcher::codec
