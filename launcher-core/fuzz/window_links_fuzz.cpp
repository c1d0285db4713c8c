// Feeds arbitrary addresses to the link rules: no crash; an address that may open outside is
// https with a host and no credentials, and is never the page's own.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "window/links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher::window;
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const bool ours = is_app_url(url);
  const auto verdict = classify_link(url);
  if (verdict.open) {
    const auto parts = url_parts(url);
    if (!parts || parts->scheme != "https" || !parts->host || parts->host->empty() ||
        !parts->username.empty() || parts->password || ours) {
      std::abort();
    }
  }
  return 0;
}
