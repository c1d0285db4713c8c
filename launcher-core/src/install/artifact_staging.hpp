// Filling one install's staging directory with every artifact of the platform bundle, each under
// its relative name: intact files of the active generation are copied, artifacts with a planned
// patch are rebuilt from their base (downloaded whole when the attempt fails), and the rest are
// downloaded by the concurrent workers. The step checks the free space first, announces its plan
// to the run's plan hook, honours the cancel flag at fixed points and ends by flushing the staged
// tree's directories.
//
// Blocks the install's thread; the concurrent downloads run on worker threads of their own,
// joined before it returns.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "files/cap_dir.hpp"
#include "install/artifact_fetch.hpp"
#include "install/install_opts.hpp"
#include "install/request_checks.hpp"
#include "install/reuse.hpp"

namespace launcher::install {

class InstallStore;
struct GenerationRef;

// Free bytes for unprivileged users on the file system of a descriptor; none when unknown.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(int fd)>;
std::optional<std::uint64_t> statvfs_free_space(int fd);

struct StagingContext {
  const InstallStore& store;
  std::string_view game;
  std::string_view channel;
  const files::CapDir& staging;
  const InstallOpts& opts;
  const ArtifactFetch& fetcher;
};

// Errors: InvalidArgument "patch staging sizes overflow the output accounting", "artifact name
// rejected: {}"; Io "insufficient disk space for install: need {} bytes, {} available"; Cancelled;
// the errors of reuse, patching, the downloads and the final flush.
std::expected<void, CoreError> stage_all_artifacts(
    const StagingContext& context, ArtifactList artifacts, const PatchAttempts& attempts,
    const std::optional<GenerationRef>& active,
    const FreeSpaceQuery& free_space = statvfs_free_space);

// Rebuilds one artifact by its patch attempt; true when it must now be downloaded whole (the
// attempt was refused: nothing of it is left). The temporaries "{}~patch" and "{}~base" are
// removed whatever the end.
std::expected<bool, CoreError> stage_via_patch(const StagingContext& context,
                                               const catalog::Artifact& artifact,
                                               const PatchAttempt& attempt);

}  // namespace launcher::install
