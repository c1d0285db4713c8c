/*
 * Parses path text into an absolute flag and its non-empty components, and joins them back, all as
 * text alone.
 */
#include "files/lexical_path.hpp"

#include <algorithm>

namespace launcher::files {

LexicalPath LexicalPath::parse(std::string_view text) {
  LexicalPath path;
  path.absolute = text.starts_with('/');
  std::size_t pos = 0;
  // The loop runs while pos <= size so that the piece after the last separator is taken too. For
  // example, "a//b/" gives the parts a and b, because the empty pieces between and after
  // separators are skipped.
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('/', pos), text.size());
    const std::string_view part = text.substr(pos, end - pos);
    if (part == ".") {
      // Only a "." that begins a relative path means anything.
      if (pos == 0 && !path.absolute) path.parts.emplace_back(part);
    } else if (!part.empty()) {
      path.parts.emplace_back(part);
    }
    pos = end + 1;
  }
  return path;
}

std::optional<LexicalPath> LexicalPath::parent() const {
  if (parts.empty()) return std::nullopt;
  LexicalPath up = *this;
  up.parts.pop_back();
  return up;
}

std::string LexicalPath::text() const {
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace launcher::files
