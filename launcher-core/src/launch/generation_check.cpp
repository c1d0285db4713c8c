#include "launch/generation_check.hpp"

namespace launcher::launch {

std::expected<void, CoreError> verify_generation_files(const VerifiedLaunchBundle&,
                                                       const ClientContract&,
                                                       const std::filesystem::path&,
                                                       std::string_view) {
  return std::unexpected(CoreError::io("generation check not built yet"));
}

std::expected<void, CoreError> verify_closed_world(const std::filesystem::path&,
                                                   const AuthorizedSet&, std::string_view) {
  return std::unexpected(CoreError::io("generation check not built yet"));
}

std::expected<void, CoreError> verify_jar_class_path(const std::filesystem::path&, std::string_view,
                                                     const AuthorizedSet&, std::string_view) {
  return std::unexpected(CoreError::io("generation check not built yet"));
}

}  // namespace launcher::launch
