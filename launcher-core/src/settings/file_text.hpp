// Whole-file reads by plain path for the settings files and an earlier launcher's settings.
// Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "error.hpp"

namespace launcher::settings {

// The file's bytes, or `Io` with the system's error text.
std::expected<std::string, CoreError> read_file_bytes(const std::filesystem::path& path);

// The file's bytes, which must be UTF-8 text: else `Io` "stream did not contain valid UTF-8".
std::expected<std::string, CoreError> read_file_text(const std::filesystem::path& path);

// Whether the file's metadata can be read (following a link), that is whether it exists.
bool has_metadata(const std::filesystem::path& path);

}  // namespace launcher::settings
