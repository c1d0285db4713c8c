// How a Java banner is quoted in messages: its first line without the line ending, "<empty>" for
// no output at all. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace launcher::runtime {

inline std::string first_output_line(std::string_view text) {
  if (text.empty()) return "<empty>";
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace launcher::runtime
