/*
 * Emits the codec instantiations that the header's LAUNCHER_CODEC_EXTERN declarations refer to.
 */
#include "news/documents.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::news::NewsCacheDoc);
LAUNCHER_CODEC_INSTANTIATE(launcher::news::ImageRefsDoc);
LAUNCHER_CODEC_INSTANTIATE(launcher::news::NewsSequenceDoc);
