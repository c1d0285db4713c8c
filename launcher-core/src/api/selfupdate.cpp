/*
 * Holds the codec instantiations for the four self-update request and response records declared in
 * the header.
 */
#include "api/selfupdate.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::SelfUpdateCheckRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::ApplySelfUpdateRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::SelfUpdateCheckResponse);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::ApplySelfUpdateResponse);
