// The caps of one install: how many files and bytes a release may bring, and how large a patch
// attempt may grow. Defaults are the production figures; tests pass smaller ones.
//
// A plain value; any thread.
#pragma once

#include <cstdint>

#include "patch/limits.hpp"

namespace launcher::install {

inline constexpr std::uint64_t gib = 1024ULL * 1024 * 1024;

struct InstallLimits {
  std::uint64_t max_artifacts = 10'000;
  std::uint64_t max_artifact_bytes = gib;
  std::uint64_t max_install_bytes = 4 * gib;
  // Patch planning and staging.
  std::uint64_t max_patch_blob_bytes = gib;
  std::uint64_t max_patch_base_bytes = 2 * gib;
  // Handed to the patch engine.
  patch::PatchLimits patch;
};

}  // namespace launcher::install
