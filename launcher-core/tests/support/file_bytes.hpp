// Whole-file reads and writes by path for tests that look at documents byte for byte.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace launcher::testing {

// The file's bytes; empty when it cannot be opened or read. A read can fail after the open: a
// process's file under /proc fails once the process is gone, and the stream then throws whatever
// its exception mask says.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Creates or replaces the file with `bytes`.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace launcher::testing
