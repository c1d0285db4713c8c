/*
 * Instantiates the codec for the news item and the get_news and get_important requests and
 * replies.
 */
#include "api/news.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::api::NewsItem);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::GetNewsRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::GetNewsResponse);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::GetImportantRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::GetImportantResponse);
