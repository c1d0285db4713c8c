// The migration's view of what it installs and where it lands: the manifest bundle of the host
// platform, and the check that a committed generation still holds every artifact of its manifest
// byte for byte.
//
// Any thread; `reverify_destination` reads the install store's files only.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "catalog/game_manifest.hpp"
#include "error.hpp"

namespace launcher::install {
class InstallStore;
}

namespace launcher::migration {

// The manifest's first bundle for the platform this build runs on; none when it has no such bundle.
const catalog::PlatformBundle* host_bundle(const catalog::GameManifest& manifest);

// True when generation `generation` of `digest` holds every artifact of the host bundle of that
// manifest (production cache first, then the developer cache) with its size and SHA-256. False
// when the manifest, the bundle, an artifact (or the generation) is missing or differs, or the
// bundle is empty; an error only when a manifest cache cannot be read.
std::expected<bool, CoreError> reverify_destination(const install::InstallStore& store,
                                                    std::string_view game, std::string_view channel,
                                                    std::string_view digest,
                                                    std::uint64_t generation);

}  // namespace launcher::migration
