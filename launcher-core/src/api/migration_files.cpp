/*
 * Instantiates the codec for the adopted, missing and fetch log records.
 */
#include "api/migration_files.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::AdoptedFile);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::MissingFile);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::FetchLogEntry);
