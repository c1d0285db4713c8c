// The main window's saved placement: its record in "window-state.json", and whether a placement
// still lies on one of the screens.
//
// Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/codec.hpp"

namespace launcher::window {

// In physical pixels. With `maximized` the four numbers are the geometry from before maximizing.
struct Placement {
  std::int32_t x = 0;  // outer frame
  std::int32_t y = 0;
  std::uint32_t width = 0;  // inner (content) area
  std::uint32_t height = 0;
  bool maximized = false;

  friend bool operator==(const Placement&, const Placement&) = default;
};

// The part of a monitor that windows may use, in physical pixels.
struct WorkArea {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The file's text: an object or a positional array; anything invalid gives nothing.
std::optional<Placement> read_placement(std::string_view text);

// The compact object with the five keys in their order, no trailing line break.
std::string placement_text(const Placement& placement);

// The index of the first work area on which at least 100 of the 200 pixels around the top edge's
// centre and 20 of the top 40 pixels lie; nothing when none qualifies or the size is empty.
std::optional<std::size_t> screen_for(const Placement& placement, std::span<const WorkArea> areas);

}  // namespace launcher::window

namespace launcher::codec {

template <>
struct RecordTraits<window::Placement> {
  using R = window::Placement;
  static constexpr std::string_view name = "Placement";
  static constexpr auto fields = std::tuple{
      field("x", &R::x),
      field("y", &R::y),
      field("width", &R::width),
      field("height", &R::height),
      field("maximized", &R::maximized).defaults([] { return false; }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::window::Placement);

}  // namespace launcher::codec
