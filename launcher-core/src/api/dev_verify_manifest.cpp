/*
 * Instantiates here the codecs of the manifest verification request and response records.
 */
#include "api/dev_verify_manifest.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::DevVerifyManifestRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::DevVerifyManifestResponse);
