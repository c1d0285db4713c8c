// Feeds arbitrary request paths to the page's key resolver and to the news image scope: no crash,
// every key starts with "/", and an image path in scope stays below the root's news directory
// with no "." or ".." component.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "window/asset_path.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher::window;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto keys = asset_candidates(text);
  check(keys.size() == 4 && keys.back() == "/index.html");
  for (const auto& key : keys) check(key.starts_with("/"));
  const std::filesystem::path root = "/home/p/.local/share/ostrel-games-launcher";
  if (const auto image = news_image_path(text, root)) {
    const auto relative = image->lexically_relative(root / "news");
    int parts = 0;
    for (const auto& part : relative) {
      check(part != "." && part != ".." && !part.empty());
      ++parts;
    }
    check(parts == 3);
  }
  return 0;
}
