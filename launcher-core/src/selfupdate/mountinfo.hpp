// Reading the Linux per-process mount table ("/proc/self/mountinfo"): the mount source of the
// most specific AppImage mount ("/tmp/.mount_*") that contains an executable. The table is
// outside input; lines that do not fit are skipped. Pure apart from the file read; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::selfupdate {

inline constexpr std::string_view appimage_mount_prefix = "/tmp/.mount_";

// None when the file cannot be read.
std::optional<std::string> mountinfo_backing_image(const std::filesystem::path& mountinfo,
                                                   const std::filesystem::path& executable);
std::optional<std::string> parse_mountinfo_backing(std::string_view table,
                                                   const std::filesystem::path& executable);
// Backslash and up to three octal digits (value at most 255) is one character; anything else is
// copied as it stands.
std::string unescape_mount_field(std::string_view field);

}  // namespace launcher::selfupdate
