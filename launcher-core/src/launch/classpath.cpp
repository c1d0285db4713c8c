/*
 * Builds the Java class path from the bundle's artifacts. Only names ending in ".jar" are kept, in
 * bundle order, each joined under the generation directory and separated by ':'. A path holding
 * ':' stops the build, because it would read as two entries. With no JAR, development mode falls
 * back to the directory itself; otherwise the launch is refused. For example, a.jar, notes.txt and
 * b.JAR in /g give "/g/a.jar:/g/b.JAR".
 */
#include "launch/classpath.hpp"

#include <fmt/format.h>

#include "text/utf8_lossy.hpp"

namespace launcher::launch {
namespace {

constexpr char classpath_separator = ':';
constexpr std::string_view jar_suffix = ".jar";

// Folds only ASCII capitals, so "Core.JAR" matches while "jar" (too short) and "x.jarx" do not.
bool names_jar(std::string_view name) {
  if (name.size() < jar_suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - jar_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != jar_suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, CoreError> classpath_for_launch(
    std::span<const ArtifactEntry> artifacts, const std::filesystem::path& generation_dir,
    bool dev_mode) {
  std::string joined;
  bool any = false;
  for (const auto& artifact : artifacts) {
    if (!names_jar(artifact.name)) continue;
    const std::string path = (generation_dir / artifact.name).native();
    // The list separator inside one path would split it into two entries.
    if (path.find(classpath_separator) != std::string::npos) {
      return std::unexpected(CoreError::io(fmt::format(
          "classpath join failed: path segment contains separator `{}`", classpath_separator)));
    }
    if (any) joined += classpath_separator;
    joined += path;
    any = true;
  }
  // Invalid UTF-8 is replaced only after the whole join, so the separator check above sees the raw
  // path bytes.
  if (any) return text::utf8_lossy(joined);
  if (dev_mode) return text::utf8_lossy(generation_dir.native());
  return std::unexpected(CoreError::invalid_argument(
      "launch", "no authorized JAR artifacts in the launch bundle; refusing launch"));
}

}  // namespace launcher::launch
