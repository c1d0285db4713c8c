// Whole small files the owner reads from the monitor's directory (records, tails). Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace launcher::supervise {

// The file's bytes; the system's error when it cannot be opened or read.
std::expected<std::string, std::error_code> read_path_bytes(const std::filesystem::path& path);

// The system's text of an error: its message and " (os error {code})".
std::string os_error_text(const std::error_code& error);

}  // namespace launcher::supervise
