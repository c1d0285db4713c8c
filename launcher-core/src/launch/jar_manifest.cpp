/*
 * Extracts Class-Path entries from manifest text in two passes. First it splits the text at LF,
 * strips line-end CRs and joins continuation lines into logical lines. Then it takes every logical
 * line whose header is Class-Path and splits its value at whitespace. Headers in every section are
 * treated alike, and empty lines simply become logical lines that match no header.
 */
#include "launch/jar_manifest.hpp"

namespace launcher::launch {
namespace {

constexpr std::string_view class_path_header = "Class-Path";

bool class_path_name_at_start(std::string_view line) {
  // The name needs at least one byte after it and a colon exactly there: "Class-Path: a.jar" and
  // "class-path:" match, but "Class-Path : a.jar" and a bare "Class-Path" do not.
  if (line.size() <= class_path_header.size() || line[class_path_header.size()] != ':') {
    return false;
  }
  // The first ":" of the line must be the one right after the name.
  if (line.substr(0, class_path_header.size()).find(':') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < class_path_header.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char want = class_path_header[i];
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    if (c != want) return false;
  }
  return true;
}

bool is_manifest_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::expected<std::vector<std::string>, JarManifestError> jar_class_path_entries(
    std::string_view manifest_text) {
  std::vector<std::string> logical;
  std::size_t start = 0;
  while (start < manifest_text.size()) {
    std::size_t end = manifest_text.find('\n', start);
    const bool ended_by_lf = end != std::string_view::npos;
    if (!ended_by_lf) end = manifest_text.size();
    std::string_view line = manifest_text.substr(start, end - start);
    // Moves past the LF, or one past the end on the last line, which ends the loop; text ending in
    // LF therefore yields no extra empty line.
    start = end + 1;
    // The CR of a CR LF ending, then one more trailing CR.
    if (ended_by_lf && line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A leading space marks a continuation: "Class-Path: a.j" then " ar b.jar" join to
    // "Class-Path: a.jar b.jar", with only the one leading space dropped.
    if (!line.empty() && line.front() == ' ') {
      if (logical.empty()) return std::unexpected(JarManifestError::continuation_before_header);
      logical.back().append(line.substr(1));
      continue;
    }
    logical.emplace_back(line);
  }
  std::vector<std::string> entries;
  for (const auto& line : logical) {
    if (!class_path_name_at_start(line)) continue;
    // The value starts right after the colon; any space after it is skipped by the split below.
    const std::string_view value = std::string_view(line).substr(class_path_header.size() + 1);
    std::size_t i = 0;
    // Runs of space, tab, LF, FF or CR separate entries and empty pieces are never emitted, so "
    // a.jar  b.jar " gives exactly two entries.
    while (i < value.size()) {
      while (i < value.size() && is_manifest_space(value[i])) ++i;
      const std::size_t piece_start = i;
      while (i < value.size() && !is_manifest_space(value[i])) ++i;
      if (i > piece_start) entries.emplace_back(value.substr(piece_start, i - piece_start));
    }
  }
  return entries;
}

}  // namespace launcher::launch
