/*
 * Draws the default 32×32 RGBA icon once into static pixels, then wraps those pixels as a
 * GdkPixbuf or saves them as a PNG; both pixbuf functions read the same static array.
 */
#include "shell/window_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>

namespace launcher::app::shell {

const IconPixels& default_window_icon() {
  // A gold ring on the launcher's dark blue, drawn once.
  static const IconPixels pixels = [] {
    // Zero-filled, so every pixel skipped below keeps alpha 0 and stays fully transparent.
    IconPixels p{};
    for (int y = 0; y < icon_size; ++y) {
      for (int x = 0; x < icon_size; ++x) {
        // Distance from the centre, 16, measured at the pixel's middle: pixel (16,5) gives dx 0.5,
        // dy -10.5, r about 10.5, which falls inside the ring.
        const double dx = x + 0.5 - icon_size / 2.0;
        const double dy = y + 0.5 - icon_size / 2.0;
        const double r = std::sqrt(dx * dx + dy * dy);
        // Four bytes per pixel, row by row: pixel (1,2) starts at byte (2·32+1)·4 = 260.
        auto* px = &p[static_cast<std::size_t>((y * icon_size + x) * 4)];
        if (r > 15.5) continue;  // transparent corners
        const bool ring = r > 9.0 && r < 13.0;
        px[0] = ring ? 0xF5 : 0x23;
        px[1] = ring ? 0xB9 : 0x2A;
        px[2] = ring ? 0x42 : 0x3D;
        px[3] = 0xFF;
      }
    }
    return p;
  }();
  return pixels;
}

GdkPixbuf* new_icon_pixbuf() {
  const auto& pixels = default_window_icon();
  // Rows of 128 bytes. There is no destroy function because the pixels are static and outlive any
  // pixbuf.
  return gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon_size, icon_size,
                                  icon_size * 4, nullptr, nullptr);
}

bool write_icon_png(const std::filesystem::path& path) {
  GdkPixbuf* pixbuf = new_icon_pixbuf();
  if (!pixbuf) return false;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace launcher::app::shell
