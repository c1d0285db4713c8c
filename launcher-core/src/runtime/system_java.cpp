/*
 * Finds a Java on the host, outside the verified cache, for development use only.
 * `resolve_system_java` refuses unless the opt-in variable is exactly "1".
 * `resolve_system_java_opted_in` then gathers candidates from PATH and JAVA_HOME, runs each one's
 * version banner through `probe_feature_version`, and returns the first that meets both the
 * minimum and the matrix. When none passes, the first candidate's failure is returned.
 */
#include "runtime/system_java.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "install/platform.hpp"
#include "runtime/dev_descriptor.hpp"
#include "runtime/java_banner.hpp"
#include "runtime/output_line.hpp"
#include "runtime/request.hpp"
#include "runtime/version_run.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::runtime {

namespace {

constexpr std::string_view system_java_label = "system java";

// These refusals name `dev_resolve_command` rather than the cache's `resolve_command`.
std::unexpected<CoreError> system_java_refused(std::string message) {
  return std::unexpected(
      CoreError::invalid_argument(std::string(dev_resolve_command), std::move(message)));
}

// PATH's "java" files in order (an empty entry is the current directory), then JAVA_HOME's; each
// a regular file (links followed) and listed once.
std::vector<std::filesystem::path> java_candidates() {
  std::vector<std::filesystem::path> found;
  auto consider = [&](std::filesystem::path candidate) {
    std::error_code ec;
    // The error_code form means a missing or unreadable entry is skipped instead of throwing.
    if (!std::filesystem::is_regular_file(candidate, ec)) return;
    for (const auto& known : found) {
      // Paths are compared by their text, so "/usr/bin/java" and "/usr/bin/../bin/java" both stay
      // in the list even if they name one file.
      if (known == candidate) return;
    }
    found.push_back(std::move(candidate));
  };
  const char* path = std::getenv("PATH");
  // An unset PATH becomes an empty view, which the loop treats as one empty entry, so "./java" is
  // still considered.
  std::string_view dirs = path == nullptr ? std::string_view() : std::string_view(path);
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // For example, PATH "/a::/b" gives "/a/java", "./java" and "/b/java", in that order.
    consider(std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / "java");
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  if (const char* home = std::getenv("JAVA_HOME"); home != nullptr) {
    consider(std::filesystem::path(home) / "bin" / "java");
  }
  return found;
}

std::expected<std::uint32_t, CoreError> probe_feature_version(const std::filesystem::path& java,
                                                              std::string_view game,
                                                              std::uint32_t minimum) {
  auto run = run_java_version(java, system_java_label);
  if (!run) return std::unexpected(std::move(run.error()));
  const auto feature = parse_java_banner(run->text);
  if (!feature) {
    return std::unexpected(CoreError::io(fmt::format(
        "system java banner names no feature version: '{}'", first_output_line(run->text))));
  }
  // The minimum is tested before the matrix, so a version that is too old gets the minimum
  // message.
  if (*feature < minimum) {
    return system_java_refused(
        fmt::format("system java reports Java {}, below the minimum Java {}", *feature, minimum));
  }
  if (!matrix_allows(game, *feature)) {
    // The host platform is looked up only to word this refusal; if the lookup fails, its error is
    // returned instead.
    auto host = install::current_platform();
    if (!host) return std::unexpected(std::move(host.error()));
    return system_java_refused(fmt::format(
        "system Java {} for {}/{}/{} is not in the supported matrix (Java {} only)", *feature, game,
        catalog::os_word(host->first), catalog::arch_word(host->second), admitted_java_major));
  }
  return *feature;
}

}  // namespace

std::expected<std::filesystem::path, CoreError> resolve_system_java(std::string_view game,
                                                                    std::uint32_t minimum) {
  const char* opt_in = std::getenv(std::string(system_java_opt_in_var).c_str());
  // Any other value, such as "true", "0" or an empty string, counts as not opted in.
  if (opt_in == nullptr || std::string_view(opt_in) != "1") {
    return system_java_refused(
        fmt::format("system-java is dev-opt-in only ({}=1); production resolves the verified cache",
                    system_java_opt_in_var));
  }
  return resolve_system_java_opted_in(game, minimum);
}

std::expected<std::filesystem::path, CoreError> resolve_system_java_opted_in(
    std::string_view game, std::uint32_t minimum) {
  if (game != "ostrel" && game != "bava") {
    return system_java_refused(fmt::format("unknown game '{}': no runtime matrix row", game));
  }
  const std::vector<std::filesystem::path> candidates = java_candidates();
  // With no candidate at all the result is NotFound, not a refusal.
  if (candidates.empty())
    return std::unexpected(CoreError::not_found("system-java", "java on PATH"));
  std::optional<CoreError> first_failure;
  for (const auto& java : candidates) {
    auto feature = probe_feature_version(java, game, minimum);
    if (feature) {
      spdlog::warn(
          "system java for '{}' resolved OUTSIDE the verified cache (dev-only {}=1): {} "
          "(Java {})",
          game, system_java_opt_in_var, text::utf8_lossy(java.native()), *feature);
      return java;
    }
    // Only the first candidate's failure is kept. The list is non-empty and a success returns at
    // once, so `first_failure` always holds a value when the loop ends.
    if (!first_failure) first_failure = std::move(feature.error());
  }
  return std::unexpected(std::move(*first_failure));
}

}  // namespace launcher::runtime
