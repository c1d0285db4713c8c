/*
 * Instantiates here the codecs of the install and cancel records, including the committed install
 * identity nested in cancel replies.
 */
#include "api/install.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::InstallUpdateRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::InstallUpdateResponse);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::CancelOperationRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::CommittedInstallIdentity);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::CancelOperationResponse);
