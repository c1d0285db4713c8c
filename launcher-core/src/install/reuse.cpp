/*
 * Reuses files of the active generation for a new install. copy_if_intact copies an installed file
 * into the staging tree as a part file, hashing as it goes. It commits the file under its final
 * name only when the size and SHA-256 match the artifact. select_patch_attempts picks, for each
 * artifact with diffs, the first diff whose base file in the active generation has the expected
 * hash and fits the base limit.
 */
#include "install/reuse.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "catalog/file_names.hpp"
#include "crypto/sha256.hpp"
#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "install/activation_record.hpp"
#include "install/artifact_workers.hpp"
#include "install/file_digest.hpp"
#include "install/io_err.hpp"
#include "install/staged_commit.hpp"
#include "install/staging_tree.hpp"
#include "install/store.hpp"
#include "platform/full_flush.hpp"

namespace launcher::install {
namespace {

constexpr std::size_t reuse_read_size = 65'536;

enum class CopyResult { intact, not_intact };

// Copies `from` to `to` while hashing; stops as soon as more than `size` bytes came.
std::expected<CopyResult, CoreError> copy_and_check(int from, int to,
                                                    const catalog::Artifact& artifact) {
  crypto::Sha256 hasher;
  std::array<char, reuse_read_size> buffer{};
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failed read of the installed copy counts as not_intact rather than as an error, so a
      // damaged source only means the file is not reused.
      return CopyResult::not_intact;
    }
    if (n == 0) break;
    count += static_cast<std::uint64_t>(n);
    // Stopping once the count passes the declared size bounds the copy: for a 10-byte artifact, a
    // 70,000-byte file is abandoned after its first 65,536-byte read.
    if (count > artifact.size) return CopyResult::not_intact;
    if (!write_staged(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return std::unexpected(io_err("staged file write failed", files::IoError::last_os_error()));
    }
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // A file shorter than declared, or of the right size with another hash, is also not intact; only
  // an intact copy is flushed.
  if (count != artifact.size || hasher.finish_hex() != artifact.sha256)
    return CopyResult::not_intact;
  if (auto synced = platform::full_flush(to); !synced) {
    return std::unexpected(io_err("staged file sync failed", synced.error()));
  }
  return CopyResult::intact;
}

}  // namespace

std::expected<bool, CoreError> copy_if_intact(const InstallStore& store,
                                              const files::CapDir& active,
                                              const files::CapDir& staging, std::string_view name,
                                              const catalog::Artifact& artifact) {
  auto installed = files::open_checked(active, name, false);
  // An installed file that cannot be opened is not an error: the result is false, with nothing
  // staged.
  if (!installed) return false;
  const std::string part = part_name(name);
  const auto discard = [&] { (void)files::remove_file(staging, part); };
  if (auto made = make_staged_parents(staging, part); !made) {
    discard();
    return std::unexpected(made.error());
  }
  auto file = files::create_new_file(staging, part);
  if (!file) {
    discard();
    return std::unexpected(io_err("staged file create failed", file.error()));
  }
  auto copied = copy_and_check(installed->get(), file->get(), artifact);
  // The staged descriptor is closed before the part file is discarded or committed.
  file->reset();
  if (!copied || *copied == CopyResult::not_intact) {
    discard();
    if (!copied) return std::unexpected(std::move(copied.error()));
    return false;
  }
  if (auto committed = commit_staged_file(store, staging, part, name); !committed) {
    discard();
    return std::unexpected(std::move(committed.error()));
  }
  return true;
}

std::expected<PatchAttempts, CoreError> select_patch_attempts(
    const InstallStore& store, std::string_view game, std::string_view channel,
    ArtifactList artifacts, const std::optional<GenerationRef>& active, const InstallOpts& opts) {
  PatchAttempts attempts;
  if (!active) return attempts;
  for (const auto& artifact : artifacts) {
    if (opts.cancelled()) return std::unexpected(CoreError::cancelled(opts.operation_id));
    if (artifact.diffs.empty()) continue;
    if (auto named = catalog::validate_artifact_name(artifact.name); !named) {
      return std::unexpected(invalid_arg(named.error().message()));
    }
    // The active generation is opened once for each artifact with diffs; if it cannot be opened,
    // that artifact gets no patch attempt.
    auto generation = store.open_generation(game, channel, active->digest, active->generation);
    if (!generation) continue;
    for (const auto& diff : artifact.diffs) {
      // Diffs of another format, empty diffs and diffs over the blob limit are skipped silently,
      // whereas a bad base name below fails the whole selection.
      if (diff.format != patch_format || diff.size < 1 ||
          diff.size > opts.limits.max_patch_blob_bytes) {
        continue;
      }
      if (auto named = catalog::validate_artifact_name(diff.from); !named) {
        return std::unexpected(
            invalid_arg("patch base name rejected: " + named.error().second_text()));
      }
      auto base = stream_cap_file_sha256(*generation, diff.from);
      if (!base) continue;
      // The first usable diff wins. If the first diff's base is missing and the second's base
      // hashes to its from_hash within the size limit, the second is recorded and the rest are not
      // examined.
      if (base->size <= opts.limits.max_patch_base_bytes && base->sha256 == diff.from_hash) {
        attempts.insert_or_assign(
            artifact.name, PatchAttempt{diff, active->digest, active->generation, base->size});
        break;
      }
    }
  }
  return attempts;
}

}  // namespace launcher::install
