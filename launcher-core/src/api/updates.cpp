/*
 * Instantiates the codec for the update-check request, summary and reply records.
 */
#include "api/updates.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::CheckUpdatesRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::UpdateSummary);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::CheckUpdatesResponse);
