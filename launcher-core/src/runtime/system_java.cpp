#include "runtime/system_java.hpp"

#include <cstdlib>
#include <string>

#include "runtime/dev_descriptor.hpp"

namespace launcher::runtime {

std::expected<std::filesystem::path, CoreError> resolve_system_java(std::string_view game,
                                                                    std::uint32_t minimum) {
  const char* opt_in = std::getenv(std::string(system_java_opt_in_var).c_str());
  if (opt_in == nullptr || std::string_view(opt_in) != "1") {
    return std::unexpected(CoreError::invalid_argument(
        std::string(dev_resolve_command), "system-java is dev-opt-in only (" +
                                              std::string(system_java_opt_in_var) +
                                              "=1); production resolves the verified cache"));
  }
  return resolve_system_java_opted_in(game, minimum);
}

std::expected<std::filesystem::path, CoreError> resolve_system_java_opted_in(std::string_view,
                                                                             std::uint32_t) {
  return std::unexpected(CoreError::not_implemented(std::string(dev_resolve_command),
                                                    "java-runtime-store",
                                                    "finding the system Java is not built yet"));
}

}  // namespace launcher::runtime
