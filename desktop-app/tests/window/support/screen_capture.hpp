// The tests' display as a picture, and a press of the main mouse button on an element of the page
// in a harness window, as a player's: through the X server, with xdotool. Tests only.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "support/display_session.hpp"
#include "support/harness_window.hpp"

namespace launcher::app::testing {

// The screen as a PNG file; the number of distinct colours in it (up to 1000).
inline std::size_t screenshot(const std::filesystem::path& png) {
  std::filesystem::create_directories(png.parent_path());
  const auto ppm = png.string() + ".ppm";
  const std::string grab = "xwd -root -silent -display " + display_session().display() +
                           " | xwdtopnm 2>/dev/null > " + ppm + " && pnmtopng < " + ppm + " > " +
                           png.string() + " 2>/dev/null";
  if (std::system(grab.c_str()) != 0) return 0;
  std::ifstream in(ppm, std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove(ppm);
  // Binary PPM: "P6", width, height, maxval, then RGB triples.
  std::size_t pos = 0;
  int fields = 0;
  while (fields < 4 && pos < image.size()) {
    while (pos < image.size() && std::isspace(static_cast<unsigned char>(image[pos]))) ++pos;
    while (pos < image.size() && !std::isspace(static_cast<unsigned char>(image[pos]))) ++pos;
    ++fields;
  }
  ++pos;
  std::set<std::uint32_t> colours;
  for (; pos + 2 < image.size() && colours.size() < 1000; pos += 3) {
    colours.insert(static_cast<std::uint8_t>(image[pos]) << 16 |
                   static_cast<std::uint8_t>(image[pos + 1]) << 8 |
                   static_cast<std::uint8_t>(image[pos + 2]));
  }
  return colours.size();
}

// Scrolls the element with `id` into view and clicks its centre with the pointer, as a player. The
// page is shown at one device pixel per CSS pixel, and the undecorated window's client area starts
// at its position.
inline bool press(HarnessWindow& window, const std::string& id) {
  // Measured once it stands still: screens and sections may still be moving into place.
  const auto centre = window.call(
      "const e = document.getElementById('" + id +
      "'); if (!e) return null;"
      "e.scrollIntoView({block: 'center'});"
      "const at = () => { const r = e.getBoundingClientRect();"
      " return [r.left + r.width / 2, r.top + r.height / 2]; };"
      "let last = at();"
      "for (let i = 0; i < 40; i++) { await new Promise(r => setTimeout(r, 100));"
      " const now = at(); if (now[0] === last[0] && now[1] === last[1]) break; last = now; }"
      "return last;");
  if (!centre || !centre->is_array()) {
    if (centre) window.last_error = "no element " + id;
    return false;
  }
  const auto state = window.call("!state");
  if (!state) return false;
  const int x = (*state)["x"].get<int>() + static_cast<int>((*centre)[0].get<double>());
  const int y = (*state)["y"].get<int>() + static_cast<int>((*centre)[1].get<double>());
  const std::string click =
      "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1";
  const int clicked = std::system(click.c_str());
  if (clicked != 0) window.last_error = "'" + click + "' ended with " + std::to_string(clicked);
  return clicked == 0;
}

}  // namespace launcher::app::testing
