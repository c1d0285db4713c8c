// The libraries only a window process may load (GTK, GDK, WebKit, JavaScriptCore, the tray's
// indicator library): which of them a running process maps, and which an ELF file names as
// needed. Tests only.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::app::testing {

inline bool is_window_library(std::string_view file_name) {
  constexpr std::array<std::string_view, 6> prefixes = {
      "libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libayatana", "libappindicator"};
  for (const auto prefix : prefixes) {
    if (file_name.starts_with(prefix)) return true;
  }
  return false;
}

// The window libraries among the files `pid` maps; empty when it maps none or is gone.
inline std::vector<std::string> mapped_window_libraries(pid_t pid) {
  std::ifstream maps(std::filesystem::path("/proc") / std::to_string(pid) / "maps");
  std::vector<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string name = std::filesystem::path(line.substr(slash)).filename().string();
    if (is_window_library(name) && (found.empty() || found.back() != name)) found.push_back(name);
  }
  return found;
}

// Whether `pid`'s mappings name a file called `file_name`.
inline bool maps_file_named(pid_t pid, std::string_view file_name) {
  std::ifstream maps(std::filesystem::path("/proc") / std::to_string(pid) / "maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.ends_with("/" + std::string(file_name))) return true;
  }
  return false;
}

// The lines of `readelf -d {file}`.
inline std::vector<std::string> dynamic_section(const std::filesystem::path& file) {
  const std::string command = "readelf -d '" + file.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
  std::vector<std::string> lines;
  if (!out) return lines;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), out.get())) {
    lines.emplace_back(buffer.data());
  }
  return lines;
}

// The needed libraries (DT_NEEDED) that `readelf -d` lists for `file`.
inline std::vector<std::string> needed_libraries(const std::filesystem::path& file) {
  std::vector<std::string> needed;
  for (const auto& line : dynamic_section(file)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const auto open = line.find('[');
    const auto close = line.find(']', open);
    if (open != std::string::npos && close != std::string::npos) {
      needed.push_back(line.substr(open + 1, close - open - 1));
    }
  }
  return needed;
}

}  // namespace launcher::app::testing
