// Feeds arbitrary bytes to the saved placement reader: no crash, and whatever reads writes back
// to a text that reads to the same placement.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "window/placement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher::window;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto placement = read_placement(text);
  if (!placement) return 0;
  if (read_placement(placement_text(*placement)) != placement) std::abort();
  const WorkArea areas[] = {{INT32_MIN, INT32_MIN, UINT32_MAX, UINT32_MAX}, {0, 0, 1920, 1080}};
  (void)screen_for(*placement, areas);
  return 0;
}
