/*
 * Instantiates the codec for the file-verification request and reply records.
 */
#include "api/verify.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::VerifyFilesRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::VerifyFilesResponse);
