/*
 * Instantiates the codec for the launch request and reply records.
 */
#include "api/launch.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::LaunchRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::LaunchResponse);
