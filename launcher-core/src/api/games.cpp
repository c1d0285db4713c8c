/*
 * Instantiates here the codecs of the game summary and game list records.
 */
#include "api/games.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::GameSummary);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::ListGamesResponse);
