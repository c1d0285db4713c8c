// A path read as text, without touching the disk: a root or none, then its components.
//
// Repeated separators, a trailing separator and "." components after the first make no
// difference; a leading "." of a relative path, ".." components and letter case do. Two paths are
// equal when their components are equal one by one. A plain value; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::files {

struct LexicalPath {
  bool absolute = false;
  std::vector<std::string> parts;

  static LexicalPath parse(std::string_view text);

  // The path without its last component; none for the root and for an empty relative path.
  std::optional<LexicalPath> parent() const;

  // "/" followed by the parts joined with "/" for an absolute path, else the parts so joined.
  std::string text() const;

  friend bool operator==(const LexicalPath&, const LexicalPath&) = default;
};

}  // namespace launcher::files
