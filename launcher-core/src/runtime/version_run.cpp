#include "runtime/version_run.hpp"

namespace launcher::runtime {

std::expected<VersionRunOutput, CoreError> run_java_version(const std::filesystem::path&,
                                                            std::string_view,
                                                            const VersionRunTimings&) {
  return std::unexpected(CoreError::not_implemented("resolve_runtime", "rt-archive", "version"));
}

std::expected<std::string, CoreError> real_java_smoke(const std::filesystem::path& java) {
  return java_smoke_with(java, VersionRunTimings{});
}

std::expected<std::string, CoreError> java_smoke_with(const std::filesystem::path&,
                                                      const VersionRunTimings&) {
  return std::unexpected(CoreError::not_implemented("resolve_runtime", "rt-archive", "smoke"));
}

std::string wait_status_display(int) {
  return {};
}

}  // namespace launcher::runtime
