/*
 * Reads and writes a saved window placement through the codec. It also picks the first work area
 * that shows enough of the placement's top edge for the player to grab the window.
 */
#include "window/placement.hpp"

#include <algorithm>

LAUNCHER_CODEC_INSTANTIATE(launcher::window::Placement);

namespace launcher::window {

std::optional<Placement> read_placement(std::string_view text) {
  auto placement = codec::from_text<Placement>(text);
  // Any decode failure becomes no placement, and the codec's error is dropped.
  if (!placement) return std::nullopt;
  return *placement;
}

std::string placement_text(const Placement& placement) {
  return codec::to_text(placement);
}

std::optional<std::size_t> screen_for(const Placement& placement, std::span<const WorkArea> areas) {
  // The band around the top edge's centre that must be reachable for the player to grab it.
  constexpr std::int64_t half_band = 100;
  constexpr std::int64_t min_horizontal = 100;
  constexpr std::int64_t strip = 40;
  constexpr std::int64_t min_vertical = 20;
  // A placement with zero width or height matches no screen.
  if (placement.width == 0 || placement.height == 0) return std::nullopt;
  // Values are widened to 64 bits before the sums below are taken.
  const std::int64_t centre = std::int64_t{placement.x} + placement.width / 2;
  const std::int64_t top = placement.y;
  for (std::size_t i = 0; i < areas.size(); ++i) {
    const auto& a = areas[i];
    const std::int64_t left = a.left;
    const std::int64_t right = left + a.width;
    const std::int64_t area_top = a.top;
    const std::int64_t bottom = area_top + a.height;
    // The 200-wide band around the top edge's centre must overlap the area by at least 100, and
    // the 40-tall strip below the top edge must overlap it by at least 20. For example, with an
    // area of 0..1920 by 0..1080 and a window at x 1800, width 400, y 10: the centre is 2000, the
    // band 1900..2100 overlaps by only 20, and the area is refused.
    const auto horizontal =
        std::min(right, centre + half_band) - std::max(left, centre - half_band);
    const auto vertical = std::min(bottom, top + strip) - std::max(area_top, top);
    // The first qualifying area wins, so the order of the areas decides between screens.
    if (horizontal >= min_horizontal && vertical >= min_vertical) return i;
  }
  return std::nullopt;
}

}  // namespace launcher::window
