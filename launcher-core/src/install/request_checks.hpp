// The checks an install applies before it touches the disk, and the platform of this build.
// Pure functions of their arguments; any thread.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/artifact.hpp"
#include "catalog/game_manifest.hpp"
#include "catalog/platform.hpp"
#include "error.hpp"
#include "install/limits.hpp"
#include "install/platform.hpp"
#include "trust/receipt.hpp"

namespace launcher::install {

using ArtifactList = std::span<const catalog::Artifact>;

// InvalidArgument {"install_update", message}.
CoreError invalid_arg(std::string message);

// Refuses the empty id, "." and "..", and any id holding '/', '\' or a zero byte with
// "operation_id is not a safe staging name".
std::expected<void, CoreError> check_op_id(std::string_view operation_id);

// Io "{label} input receipt does not match the verified manifest" unless the receipt's schema is
// 1 and its game, channel and release sequence are the manifest's.
std::expected<void, CoreError> check_input_provenance(const catalog::GameManifest& manifest,
                                                      const trust::InstallReceipt& receipt,
                                                      std::string_view label);

// The declared count, each size and their total within `limits` (inclusive), in that order:
// "artifact count {} exceeds the {} file limit", "artifact size {} exceeds the {} byte limit",
// "install output {} exceeds the {} byte limit".
std::expected<void, CoreError> check_limits(ArtifactList artifacts,
                                            const InstallLimits& limits = {});

}  // namespace launcher::install
