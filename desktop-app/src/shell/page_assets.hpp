// The page's files compiled into the executable: a table of Brotli-compressed entries generated
// from frontend/ at build time, and how a request of the page finds and decodes one.
//
// The table is read-only data; every function is pure and may be called from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace launcher::app::shell {

struct PageAsset {
  std::string_view key;                   // "/index.html", "/vendor/shell-api/core.js", ...
  std::span<const unsigned char> stored;  // the file compressed with Brotli
};

std::span<const PageAsset> page_assets();

// The file under exactly `key`, decoded anew; nothing when there is no such key or its entry
// does not decode.
std::optional<std::string> decode_asset(std::string_view key);

struct ServedAsset {
  std::string key;
  std::string bytes;
};

// The first candidate key of the request path (see window::asset_candidates) that decodes.
std::optional<ServedAsset> resolve_asset(std::string_view request_path);

// The content type served for a key, by its extension.
std::string_view content_type(std::string_view key);

}  // namespace launcher::app::shell
