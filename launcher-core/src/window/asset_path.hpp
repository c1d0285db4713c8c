// How a request of the window's page finds its file: the keys of the embedded page tried for a
// request path, and the one place on disk the page may load images from (the news image cache of
// the default data root).
//
// Pure path text, except `read_news_image`, which reads the file; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace launcher::window {

// Percent-decoded (invalid UTF-8 replaced), one trailing and one leading "/" dropped, the empty
// path standing for "index.html"; then "/" + path, the same + ".html", the same +
// "/index.html", and last "/index.html" itself.
std::vector<std::string> asset_candidates(std::string_view request_path);

// Decodes %XX escapes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The cached news image named by an asset address's path (the percent-encoded absolute file
// path after one leading "/"): exactly `<default_root>/news/<game>/images/<file>`, each of the
// last three one plain component. Nothing for any other path.
std::optional<std::filesystem::path> news_image_path(std::string_view url_path,
                                                     const std::filesystem::path& default_root);

// Reads such an image without following a link below the default data root; regular files only.
std::expected<std::string, CoreError> read_news_image(const std::filesystem::path& default_root,
                                                      const std::filesystem::path& image);

}  // namespace launcher::window
