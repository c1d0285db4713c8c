// The reader of a JAR manifest's Class-Path headers: the text of "META-INF/MANIFEST.MF" comes from
// a game's files, so it is outside input. A pure function; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::launch {

enum class JarManifestError {
  continuation_before_header,  // a line starting with a space before any header
};

// The entries of every Class-Path header (name matched ignoring ASCII case, its ":" right after
// the name), in order, continuation lines joined first; all sections alike. Entries are split at
// ASCII whitespace and taken as written.
std::expected<std::vector<std::string>, JarManifestError> jar_class_path_entries(
    std::string_view manifest_text);

}  // namespace launcher::launch
