// The manifest a generation was installed from, as the install store's own checks look it up:
// the verified manifest cache first, the developer cache second. Any thread; takes no lock.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "catalog/game_manifest.hpp"
#include "error.hpp"
#include "install/store.hpp"

namespace launcher::install {

// None when neither cache holds the digest; a cache's error is returned as it is.
std::expected<std::optional<catalog::GameManifest>, CoreError> cached_manifest_of(
    const InstallStore& store, std::string_view game, std::string_view channel,
    std::string_view digest);

}  // namespace launcher::install
