// The window's default icon, 32 × 32 RGBA, also the tray's image.
//
// Pure; any thread. The pixbuf functions need GdkPixbuf (any thread).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

typedef struct _GdkPixbuf GdkPixbuf;

namespace launcher::app::shell {

inline constexpr int icon_size = 32;
using IconPixels = std::array<std::uint8_t, icon_size * icon_size * 4>;

const IconPixels& default_window_icon();

// A new reference to the icon as a pixbuf over the static pixels.
GdkPixbuf* new_icon_pixbuf();

// Writes the icon as a PNG file; false when it could not be written.
bool write_icon_png(const std::filesystem::path& path);

}  // namespace launcher::app::shell
