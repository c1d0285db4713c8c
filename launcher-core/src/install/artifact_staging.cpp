/*
 * Stages every artifact of one install into the staging directory. `stage_all_artifacts` first
 * adds up the space needed and checks it against the free-space query. It then copies intact files
 * from the active generation and reports the planned byte total. Next it rebuilds each patched
 * artifact in manifest order through `stage_via_patch`, and hands the rest to the concurrent
 * workers before flushing the tree. `stage_via_patch` relies on `run_patch`, which downloads the
 * diff into "<name>~patch", copies the recorded base into "<name>~base", reads both back under
 * size caps and applies the patch in memory. A refusal comes back as an empty optional, so the
 * artifact is downloaded whole instead; I/O failures and cancellation come back as errors.
 */
#include "install/artifact_staging.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <new>
#include <unordered_set>
#include <vector>

#include "catalog/file_names.hpp"
#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "install/activation_record.hpp"
#include "install/artifact_workers.hpp"
#include "install/io_err.hpp"
#include "install/staged_commit.hpp"
#include "install/staging_tree.hpp"
#include "install/store.hpp"
#include "patch/apply.hpp"

namespace launcher::install {
namespace {

// Chunk size shared by the base copy loop and `read_back`, so neither holds more than 64 KiB of a
// file in one buffer.
constexpr std::size_t staging_read_size = 65'536;

// With `patch_base_name` and `part_name`, one artifact "a/b" uses "a/b~patch", "a/b~base" and
// "a/b~part", all in the artifact's own directory.
std::string patch_blob_name(std::string_view name) {
  return std::string(name) + "~patch";
}
std::string patch_base_name(std::string_view name) {
  return std::string(name) + "~base";
}

// The patched bytes, or none for a refusal (the caller falls back to a whole download).
using PatchRun = std::expected<std::optional<patch::Bytes>, CoreError>;

// Reads a staged temporary back into memory; none when it holds more than `cap` bytes.
std::expected<std::optional<patch::Bytes>, CoreError> read_back(const files::CapDir& staging,
                                                                std::string_view name,
                                                                std::uint64_t cap) {
  auto file = files::open_checked(staging, name, false);
  if (!file) return std::unexpected(io_err("staged file read failed", file.error()));
  patch::Bytes bytes;
  std::array<std::uint8_t, staging_read_size> buffer{};
  for (;;) {
    // EINTR retries the read; any other read error becomes an Io error, not a refusal.
    const ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_err("staged file read failed", files::IoError::last_os_error()));
    }
    if (n == 0) break;
    // The cap is tested before appending, so a file of exactly `cap` bytes is read whole. With cap
    // 100 and reads of 60 then 41 bytes, 101 > 100 gives none, and the extra bytes are never
    // stored.
    if (bytes.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
  }
  return bytes;
}

// Cancellation is checked between phases and on each base chunk. A failed blob download other than
// a cancel gives none, as do a missing base generation or base file, a base read error, a base
// over its limit, an oversized read-back, a rejected patch and `std::bad_alloc`. Failures to
// create or write the temporaries give errors.
PatchRun run_patch(const StagingContext& c, const catalog::Artifact& artifact,
                   const PatchAttempt& attempt, const std::string& blob_name,
                   const std::string& base_name) {
  const auto& opts = c.opts;
  const auto cancelled = [&] { return std::unexpected(CoreError::cancelled(opts.operation_id)); };
  if (opts.cancelled()) return cancelled();
  if (auto made = make_staged_parents(c.staging, blob_name); !made)
    return std::unexpected(made.error());
  {
    // The enclosing braces close the blob file before it is read back by name.
    auto blob_file = files::create_new_file(c.staging, blob_name);
    if (!blob_file) return std::unexpected(io_err("staged file create failed", blob_file.error()));
    const DownloadTarget blob{artifact.name, attempt.diff.url, attempt.diff.sha256,
                              attempt.diff.size};
    // The hook is copied into a local, so the pointer passed to the fetch stays valid. It stays
    // null when there is no hook or the function is empty.
    const DownloadProgress* progress = nullptr;
    DownloadProgress forward;
    if (opts.on_progress && *opts.on_progress) {
      forward = *opts.on_progress;
      progress = &forward;
    }
    auto fetched = fetch_verified(c.fetcher, blob, *opts.cancel, opts.operation_id,
                                  blob_file->get(), progress);
    if (!fetched) {
      // Only a cancel is passed up; any other download failure is a refusal that leads to a whole
      // download.
      if (fetched.error().kind() == CoreError::Kind::Cancelled)
        return std::unexpected(fetched.error());
      return std::nullopt;
    }
  }
  if (opts.cancelled()) return cancelled();
  {
    // The base comes from the generation recorded in the attempt, which need not be the active
    // one.
    auto generation =
        c.store.open_generation(c.game, c.channel, attempt.base_digest, attempt.base_generation);
    if (!generation) return std::nullopt;
    auto from = files::open_checked(*generation, attempt.diff.from, false);
    if (!from) return std::nullopt;
    auto base_file = files::create_new_file(c.staging, base_name);
    if (!base_file) return std::unexpected(io_err("staged file create failed", base_file.error()));
    std::array<char, staging_read_size> buffer{};
    std::uint64_t total = 0;
    for (;;) {
      if (opts.cancelled()) return cancelled();
      const ssize_t n = ::read(from->get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // The running total is checked before each chunk is written, so "~base" never grows past
      // `max_patch_base_bytes`.
      if (total > opts.limits.max_patch_base_bytes) return std::nullopt;
      if (!write_staged(base_file->get(),
                        std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        return std::unexpected(io_err("staged file write failed", files::IoError::last_os_error()));
      }
    }
  }
  if (opts.cancelled()) return cancelled();
  try {
    auto base = read_back(c.staging, base_name, opts.limits.max_patch_base_bytes);
    // Three outcomes: an error is passed up, none (over the cap) is a refusal, and otherwise the
    // bytes go on to the patch.
    if (!base || !*base)
      return base ? PatchRun(std::nullopt) : PatchRun(std::unexpected(base.error()));
    auto blob = read_back(c.staging, blob_name, opts.limits.max_patch_blob_bytes);
    if (!blob || !*blob)
      return blob ? PatchRun(std::nullopt) : PatchRun(std::unexpected(blob.error()));
    if (opts.cancelled()) return cancelled();
    // The patch is checked against the diff's hash and its base hash, and its output against the
    // artifact's size and SHA-256. Any rejection is a refusal.
    auto outcome = patch::apply_patch_with_limits(
        std::move(**base), std::move(**blob), attempt.diff.sha256, attempt.diff.from_hash,
        artifact.size, artifact.sha256, opts.limits.patch);
    if (!outcome) return std::nullopt;
    return std::optional<patch::Bytes>(std::move(*outcome));
  } catch (const std::bad_alloc&) {
    // A patch too large for this machine's memory: the artifact is downloaded whole instead.
    return std::nullopt;
  }
}

}  // namespace

// Free space is computed as `f_bavail * f_frsize`. A product past 2^64-1 gives none, which makes
// the caller skip its check. A zero fragment size gives 0 free bytes.
std::optional<std::uint64_t> statvfs_free_space(int fd) {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) return std::nullopt;
  const std::uint64_t blocks = info.f_bavail;
  const std::uint64_t fragment = info.f_frsize;
  if (fragment != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / fragment) {
    return std::nullopt;
  }
  return blocks * fragment;
}

// Returns false once the patched artifact is committed under its name, and true when the caller
// must download it whole.
std::expected<bool, CoreError> stage_via_patch(const StagingContext& c,
                                               const catalog::Artifact& artifact,
                                               const PatchAttempt& attempt) {
  const std::string blob_name = patch_blob_name(artifact.name);
  const std::string base_name = patch_base_name(artifact.name);
  const std::string target_name = part_name(artifact.name);
  auto run = run_patch(c, artifact, attempt, blob_name, base_name);
  (void)files::remove_file(c.staging, blob_name);
  (void)files::remove_file(c.staging, base_name);
  if (!run || !*run) {
    (void)files::remove_file(c.staging, target_name);
    if (!run) return std::unexpected(std::move(run.error()));
    return true;
  }
  patch::Bytes bytes = std::move(**run);
  if (auto made = make_staged_parents(c.staging, target_name); !made)
    return std::unexpected(made.error());
  {
    auto target = files::create_new_file(c.staging, target_name);
    if (!target) return std::unexpected(io_err("staged file create failed", target.error()));
    if (!write_staged(target->get(), std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                      bytes.size()))) {
      return std::unexpected(io_err("staged file write failed", files::IoError::last_os_error()));
    }
  }
  // Releases the patched buffer before the commit, so the file's contents are not held in memory
  // twice.
  bytes = {};
  // Renames "<name>~part" to the artifact's name in the staging tree.
  if (auto committed = commit_staged_file(c.store, c.staging, target_name, artifact.name);
      !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return false;
}

std::expected<void, CoreError> stage_all_artifacts(const StagingContext& c, ArtifactList artifacts,
                                                   const PatchAttempts& attempts,
                                                   const std::optional<GenerationRef>& active,
                                                   const FreeSpaceQuery& free_space) {
  const auto& opts = c.opts;
  const auto cancelled = [&] { return std::unexpected(CoreError::cancelled(opts.operation_id)); };
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  // 1. Space needed: the artifacts (bounded by the request checks) and every attempt's temporaries.
  std::uint64_t need = 0;
  for (const auto& artifact : artifacts) need += artifact.size;
  for (const auto& [name, attempt] : attempts) {
    // Each attempt adds its diff size and its base size, for its temporaries. For example, 900
    // bytes of artifacts plus one attempt with a 40-byte diff and a 700-byte base need 1640. Any
    // addition that would wrap returns InvalidArgument.
    for (const std::uint64_t term : {attempt.diff.size, attempt.base_size}) {
      if (need > u64_max - term) {
        return std::unexpected(invalid_arg("patch staging sizes overflow the output accounting"));
      }
      need += term;
    }
  }
  // 2. Free space; an unknown figure skips the check.
  if (const auto free = free_space ? free_space(c.staging.fd()) : std::nullopt;
      free && need > *free) {
    return std::unexpected(CoreError::io(fmt::format(
        "insufficient disk space for install: need {} bytes, {} available", need, *free)));
  }
  // 3-4. Reuse.
  std::unordered_set<std::string_view> reused;
  // Reuse happens only when the active generation's directory opens; otherwise nothing is copied
  // and every artifact is patched or downloaded.
  if (active) {
    if (auto dir = c.store.open_generation(c.game, c.channel, active->digest, active->generation)) {
      for (const auto& artifact : artifacts) {
        if (opts.cancelled()) return cancelled();
        // An artifact with a patch attempt is never copied, even when an intact copy exists in the
        // active generation.
        if (attempts.contains(artifact.name)) continue;
        if (auto named = catalog::validate_artifact_name(artifact.name); !named) {
          return std::unexpected(invalid_arg(named.error().message()));
        }
        // `*copied` is true only when the file was copied into staging. Those names skip every
        // later step.
        auto copied = copy_if_intact(c.store, *dir, c.staging, artifact.name, artifact);
        if (!copied) return std::unexpected(std::move(copied.error()));
        if (*copied) reused.insert(artifact.name);
      }
    }
  }
  // 5. The plan.
  std::uint64_t planned = 0;
  for (const auto& artifact : artifacts) {
    if (reused.contains(artifact.name)) continue;
    const auto attempt = attempts.find(artifact.name);
    // A patched artifact counts its diff size, and the rest count their full size. The sum
    // saturates at 2^64-1 instead of wrapping.
    const std::uint64_t bytes =
        attempt != attempts.end() ? attempt->second.diff.size : artifact.size;
    planned = planned > u64_max - bytes ? u64_max : planned + bytes;
  }
  opts.plan({DownloadPlan::Kind::planned_total, planned});
  // 6. Patches one by one, in manifest order; the rest is left for the workers.
  std::vector<const catalog::Artifact*> remaining;
  for (const auto& artifact : artifacts) {
    if (opts.cancelled()) return cancelled();
    if (reused.contains(artifact.name)) continue;
    const auto attempt = attempts.find(artifact.name);
    if (attempt == attempts.end()) {
      remaining.push_back(&artifact);
      continue;
    }
    // `patch_planned` is announced before each attempt. On refusal, `patch_fallback` follows with
    // the artifact's full size.
    opts.plan({DownloadPlan::Kind::patch_planned, attempt->second.diff.size});
    auto whole = stage_via_patch(c, artifact, attempt->second);
    if (!whole) return std::unexpected(std::move(whole.error()));
    // False means the patched file is already committed.
    if (!*whole) continue;
    opts.plan({DownloadPlan::Kind::patch_fallback, artifact.size});
    const DownloadProgress* progress = nullptr;
    DownloadProgress forward;
    if (opts.on_progress && *opts.on_progress) {
      forward = *opts.on_progress;
      progress = &forward;
    }
    // The fallback runs on this thread, with the run's own cancel flag as the stop flag, one
    // artifact at a time.
    auto staged = stage_artifact_reporting(c.store, c.fetcher, c.staging, artifact, opts,
                                           *opts.cancel, progress);
    if (!staged) return staged;
  }
  // 7-8.
  if (auto downloaded = stage_artifacts_together(c.store, c.fetcher, c.staging, remaining, opts);
      !downloaded) {
    return downloaded;
  }
  // Reached only when every artifact is staged; this flushes the staged tree's directories.
  return sync_cap_tree(c.staging);
}

}  // namespace launcher::install
