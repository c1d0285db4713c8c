/*
 * Instantiates here the codecs of both development fixture records declared extern in
 * fixtures.hpp.
 */
#include "api/fixtures.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::DevManifestFixture);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::CheckUpdatesFixture);
