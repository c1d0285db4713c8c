#include "selfupdate/binding.hpp"

namespace launcher::selfupdate {

namespace {

std::unexpected<CoreError> binding_not_built() {
  return std::unexpected(CoreError::not_implemented("apply_self_update", "self-update",
                                                    "executable binding is not available yet"));
}

}  // namespace

std::expected<std::filesystem::path, CoreError> own_generation_dir(const std::filesystem::path&,
                                                                   catalog::OsName) {
  return binding_not_built();
}

std::expected<std::filesystem::path, CoreError> resolve_outer_generation(
    const std::filesystem::path&) {
  return binding_not_built();
}

std::expected<std::filesystem::path, CoreError> child_generation_dir(const std::filesystem::path&,
                                                                     catalog::OsName) {
  return binding_not_built();
}

std::expected<void, CoreError> verify_child_exe_against_generation(const std::filesystem::path&,
                                                                   const std::filesystem::path&,
                                                                   catalog::OsName) {
  return binding_not_built();
}

bool mount_exe_bound_to_outer_with_mountinfo(const std::filesystem::path&,
                                             const std::filesystem::path&,
                                             const std::optional<std::filesystem::path>&,
                                             const std::filesystem::path&) {
  return false;
}

std::filesystem::path upgrade_data_root(const std::filesystem::path& fallback) {
  return fallback;
}

}  // namespace launcher::selfupdate
