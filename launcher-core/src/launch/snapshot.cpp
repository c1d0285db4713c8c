#include "launch/snapshot.hpp"

namespace launcher::launch {

std::filesystem::path snapshot_dir(const std::filesystem::path& data_root,
                                   std::string_view instance_id) {
  return data_root / snapshots_dir_name / instance_id;
}

std::expected<LaunchSnapshot, CoreError> build_snapshot(const std::filesystem::path&,
                                                        const VerifiedLaunchBundle&,
                                                        const std::filesystem::path&,
                                                        const std::filesystem::path&, bool,
                                                        const std::filesystem::path&,
                                                        std::string_view, std::string_view) {
  return std::unexpected(CoreError::io("snapshots not built yet"));
}

std::expected<void, CoreError> copy_verified_file(const std::filesystem::path&,
                                                  const std::filesystem::path&, std::uint64_t,
                                                  std::string_view, std::string_view,
                                                  std::string_view) {
  return std::unexpected(CoreError::io("snapshots not built yet"));
}

void remove_snapshot(const std::filesystem::path&, std::string_view) {}

}  // namespace launcher::launch
