#include "launch/classpath.hpp"

#include <fmt/format.h>

#include "catalog/file_names.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::launch {
namespace {

constexpr char classpath_separator = ':';
}  // namespace

bool is_jar_name(std::string_view name) {
  return catalog::ascii_lower(name).ends_with(".jar");
}

std::expected<std::string, CoreError> classpath_for_launch(
    std::span<const ArtifactEntry> artifacts, const std::filesystem::path& generation_dir,
    bool dev_mode) {
  std::string joined;
  bool any = false;
  for (const auto& artifact : artifacts) {
    if (!is_jar_name(artifact.name)) continue;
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
  if (any) return text::utf8_lossy(joined);
  if (dev_mode) return text::utf8_lossy(generation_dir.native());
  return std::unexpected(CoreError::invalid_argument(
      "launch", "no authorized JAR artifacts in the launch bundle; refusing launch"));
}

}  // namespace launcher::launch
