// Whole downloads of the artifacts that are neither reused nor patched: four workers take them one
// by one from a shared queue and stream each into "<name>~part" beside its final name in the
// staging directory, verifying size and SHA-256 as the bytes pass, then commit it under its name.
// Byte progress summed over all workers goes to the run's progress hook, never decreasing.
//
// Threads: `stage_artifacts_together` blocks its caller while at most four worker threads of its
// own download; the first failure stops the others at their next chunk (or while they wait for
// one), and every worker is joined before it returns. The fetcher, the staging handle and the
// options are shared read-only with the workers; the hook is called by one worker at a time.
#pragma once

#include <atomic>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "catalog/artifact.hpp"
#include "error.hpp"
#include "files/cap_dir.hpp"
#include "install/artifact_fetch.hpp"
#include "install/install_opts.hpp"
#include "install/verified_download.hpp"

namespace launcher::install {

class InstallStore;

inline constexpr std::size_t artifact_workers = 4;

// The temporary name of an artifact before commit. "~" is outside the artifact name grammar, so no
// artifact or directory of a release can meet it.
std::string part_name(std::string_view name);

// Stages one artifact by a whole download: InvalidArgument "artifact name rejected: {}" for a name
// the policy refuses, "artifact escapes its staging root: {name}" when an entry already stands at
// its part name (left untouched); Io "staging dir create failed: {}", "staged file create failed:
// {}"; the errors of `fetch_verified` (the part file then removed); the commit's error (the part
// file left). `stop` is the flag the transfer watches; the run's own cancel flag when alone.
std::expected<void, CoreError> stage_artifact_reporting(
    const InstallStore& store, const ArtifactFetch& fetcher, const files::CapDir& staging,
    const catalog::Artifact& artifact, const InstallOpts& opts, const std::atomic<bool>& stop,
    const DownloadProgress* progress);

// Downloads every pending artifact; success when all stand committed. The error is the first
// worker failure; files committed and part files of interrupted transfers stay. A thread that
// cannot start, or a worker that ends by an exception, gives Io "install runtime failed: {}".
std::expected<void, CoreError> stage_artifacts_together(
    const InstallStore& store, const ArtifactFetch& fetcher, const files::CapDir& staging,
    std::span<const catalog::Artifact* const> pending, const InstallOpts& opts);

// Io "install runtime failed: {what}".
CoreError runtime_failed(std::string_view what);

}  // namespace launcher::install
