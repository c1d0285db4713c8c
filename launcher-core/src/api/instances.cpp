/*
 * Instantiates the codec for the instance summary and the list, stop and focus requests and
 * replies here, the counterpart of the header's LAUNCHER_CODEC_EXTERN lines.
 */
#include "api/instances.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::InstanceSummary);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::ListInstancesRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::ListInstancesResponse);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::StopInstanceRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::StopInstanceResponse);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::FocusInstanceRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::FocusInstanceResponse);
