// Moving as few bytes as possible: reusing intact files of the active generation, and choosing,
// before staging, which artifacts are rebuilt by a patch from a base file of that generation.
//
// Blocking; the install's thread. Only the run's cancel flag is shared with other threads. Every
// file is reached through held directories; links and hard-linked files are never used.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "catalog/artifact.hpp"
#include "error.hpp"
#include "files/cap_dir.hpp"
#include "install/install_opts.hpp"
#include "install/request_checks.hpp"

namespace launcher::install {

class InstallStore;
struct GenerationRef;

inline constexpr std::string_view patch_format = "file-by-file-v1";

// One planned patch of one artifact from a base file of the active generation.
struct PatchAttempt {
  catalog::ArtifactDiff diff;
  std::string base_digest;
  std::uint64_t base_generation = 0;
  std::uint64_t base_size = 0;  // as hashed when planned
};

// By artifact name.
using PatchAttempts = std::unordered_map<std::string, PatchAttempt>;

// Copies the artifact from the active generation into `staging` under its name when the installed
// file has exactly the declared size and SHA-256 (copy and hash in one pass). False when it has
// not, or is missing, a link or hard-linked: nothing of the attempt is then left. Errors: Io
// "staging dir create failed: {}", "staged file create failed: {}" (whatever stood at the part
// name removed), "staged file write failed: {}", "staged file sync failed: {}", the commit's.
std::expected<bool, CoreError> copy_if_intact(const InstallStore& store,
                                              const files::CapDir& active,
                                              const files::CapDir& staging, std::string_view name,
                                              const catalog::Artifact& artifact);

// For each artifact with diffs, the first diff of format "file-by-file-v1", a blob size from 1 to
// the cap, and an intact base (digest equal to `from_hash`, size within the cap) in the active
// generation. Errors: Cancelled (tested before every artifact when there is an active
// generation); InvalidArgument "artifact name rejected: {}" or "patch base name rejected: {}".
std::expected<PatchAttempts, CoreError> select_patch_attempts(
    const InstallStore& store, std::string_view game, std::string_view channel,
    ArtifactList artifacts, const std::optional<GenerationRef>& active, const InstallOpts& opts);

}  // namespace launcher::install
