#include "install/store.hpp"

#include <system_error>

#include "catalog/safe_id.hpp"

namespace launcher::install {

namespace {

constexpr std::string_view target_check_command = "install_update";

// Whether an entry exists at `path` (a link counts); an error other than absence is returned.
std::expected<bool, CoreError> entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(CoreError::from_system_error(ec));
  }
  return std::filesystem::exists(status);
}

}  // namespace

InstallStore::InstallStore(std::filesystem::path root) : shared_(std::make_shared<Shared>()) {
  shared_->root = std::move(root);
}

std::expected<void, CoreError> check_target(std::string_view game, std::string_view channel) {
  if (!catalog::is_safe_id(game)) {
    return std::unexpected(
        CoreError::invalid_argument(std::string(target_check_command), "game is not a safe id"));
  }
  if (!catalog::is_safe_id(channel)) {
    return std::unexpected(
        CoreError::invalid_argument(std::string(target_check_command), "channel is not a safe id"));
  }
  return {};
}

std::expected<InstalledState, CoreError> InstallStore::installed_state(
    std::string_view game, std::string_view channel) const {
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  const auto target = root() / game / channel;
  for (std::string_view name : {activation_file_name, activation_journal_file_name}) {
    auto exists = entry_exists(target / name);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) {
      return std::unexpected(CoreError::not_implemented(
          "installed_state", "install store records",
          "activation records are read by the install records engine, which is not built yet"));
    }
  }
  return InstalledState{};
}

}  // namespace launcher::install
