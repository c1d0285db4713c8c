/*
 * Holds the codec instantiations for the snapshot response and the subscribe request.
 */
#include "api/snapshot.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::SnapshotResponse);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::SubscribeRequest);
