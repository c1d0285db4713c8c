/*
 * Instantiates the codec for DevNewsFixture, FetchNewsRequest and FetchNewsResponse.
 */
#include "api/news_fetch.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::DevNewsFixture);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::FetchNewsRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::FetchNewsResponse);
