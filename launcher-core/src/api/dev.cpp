/*
 * Instantiates in this one unit the codecs of the five developer command records that dev.hpp
 * declares with LAUNCHER_CODEC_EXTERN.
 */
#include "api/dev.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::DevValidateCatalogRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::DevValidateCatalogResponse);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::DevResolveRuntimeRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::DevResolveRuntimeResponse);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::DevWatchRequest);
