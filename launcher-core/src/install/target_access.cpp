#include "install/target_access.hpp"

#include <fmt/format.h>

namespace launcher::install {

std::expected<std::unique_lock<std::mutex>, CoreError> lock_checked_target(
    const InstallStore& store, std::string_view game, std::string_view channel) {
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  return std::unique_lock(*store.lock_for(game, channel));
}

CoreError nothing_active(std::string_view game, std::string_view channel) {
  return CoreError::not_found("installed-generation", fmt::format("{}/{}", game, channel));
}

}  // namespace launcher::install
