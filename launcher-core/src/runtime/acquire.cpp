// Acquisition of a runtime that is not cached: download into a private work directory below
// "staging", unpack, compare with the descriptor, move into place under the digest, record, and
// hand the result to the smoke gate. Runs inside a resolution, with the digest's locks held.

#include <fmt/format.h>

#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "install/artifact_fetch.hpp"
#include "install/document.hpp"
#include "install/io_err.hpp"
#include "install/stage_path.hpp"
#include "install/staging_tree.hpp"
#include "install/verified_download.hpp"
#include "runtime/extract.hpp"
#include "runtime/inventory.hpp"
#include "runtime/store_shared.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::runtime {

namespace {

// The subdirectory of the runtime root that holds every acquisition's work directory.
constexpr std::string_view staging_dir_name = "staging";
constexpr std::string_view archive_artifact_name = "runtime-archive";

// The work directory below "staging", removed (best effort) when the acquisition leaves it.
class WorkDir {
 public:
  // staging is held by reference, so it must outlive the WorkDir. In acquire it is a local
  // declared earlier, so it is destroyed later.
  WorkDir(const files::CapDir& staging, std::string name, files::CapDir dir)
      : staging_(staging), name_(std::move(name)), dir_(std::move(dir)) {}
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  // Removal runs on every exit, error returns included, and its failures are ignored.
  ~WorkDir() { remove(); }

  const files::CapDir& dir() const { return dir_; }
  // Also called early after placement; the destructor's second removal finds nothing, and its
  // result is discarded.
  void remove() { (void)files::remove_child(staging_, name_); }

 private:
  const files::CapDir& staging_;
  std::string name_;
  files::CapDir dir_;
};

// Wraps an IoError and its context into the CoreError form that acquire returns.
std::unexpected<CoreError> io_failure(std::string_view context, const files::IoError& error) {
  return std::unexpected(install::io_err(context, error));
}

}  // namespace

// The steps run strictly in order: clear a stale tree, make a unique work directory, download,
// extract, strip the top directory, compare the inventory, sync, move into root/digest, sync
// again, then commit the record. The record is committed last, so any earlier stop leaves a tree
// without a record, which the next acquisition clears.
std::expected<RuntimeResolution, CoreError> RuntimeStore::acquire(
    const RuntimeRequest& request, const install::ArtifactFetch& fetcher, const RuntimeOpts& opts,
    const ProtectionGate& gate, const files::CapDir& root_dir) const {
  const auto& d = request.descriptor;
  const std::string& digest = d.sha256;
  const std::filesystem::path runtime_path = root_ / digest;

  {
    // A tree without a record was left by an acquisition that stopped; it is cleared while the
    // owner state cannot lease the digest.
    auto permit = gate.admit_removal(digest, action_reconcile);
    // Without a removal permit the digest is protected, and nothing is touched.
    if (!permit) return std::unexpected(std::move(permit.error()));
    auto kind = files::entry_kind(root_dir, digest);
    // NotFound means there is nothing stale to clear; any other lookup error stops the
    // acquisition.
    if (!kind && kind.error().kind() != files::IoErrorKind::NotFound) {
      return io_failure("runtime entry admission failed", kind.error());
    }
    // A directory is removed whole; a file, link or any other entry at the digest's name is
    // refused instead of deleted.
    if (kind && *kind == files::EntryKind::Dir) {
      if (auto removed = files::remove_child(root_dir, digest); !removed) {
        return io_failure("stale runtime tree removal failed", removed.error());
      }
    } else if (kind) {
      return std::unexpected(CoreError::io("refusing non-directory runtime entry at " +
                                           text::utf8_lossy(runtime_path.native())));
    }
  }

  auto staging = files::open_or_mkdir_subdir(root_dir, staging_dir_name);
  if (!staging) return io_failure("runtime staging root admission failed", staging.error());
  const std::filesystem::path unique =
      install::unique_stage_path(std::filesystem::path(staging->label()) / "acquire");
  // The final component becomes the work directory's name, so an empty one is refused.
  if (unique.filename().empty()) {
    return std::unexpected(CoreError::io("runtime staging name has no file name"));
  }
  const std::string work_name = text::utf8_lossy(unique.filename().native());
  // WorkDir takes over removal only after this succeeds, so a failed create leaves nothing to
  // clean up.
  auto made = files::ensure_empty_subdir(*staging, work_name);
  if (!made) return io_failure("runtime staging create failed", made.error());
  WorkDir work(*staging, work_name, std::move(*made));

  {
    // Scoped so the archive handle is released before extraction starts.
    auto archive = files::create_new_file(work.dir(), staged_archive_name);
    if (!archive) return io_failure("staged archive create failed", archive.error());
    // The target carries the descriptor's url, digest and size, and the download can be cancelled
    // through opts.cancel.
    const install::DownloadTarget target{archive_artifact_name, d.url, digest, d.size};
    if (auto fetched = install::fetch_verified(fetcher, target, *opts.cancel, opts.operation_id,
                                               archive->get());
        !fetched) {
      return std::unexpected(std::move(fetched.error()));
    }
  }
  if (auto unpacked =
          extract_archive(work.dir(), opts.operation_id, *opts.cancel, shared_->sync_hook);
      !unpacked) {
    return std::unexpected(std::move(unpacked.error()));
  }
  if (auto stripped = strip_single_top_dir(work.dir()); !stripped) {
    return std::unexpected(std::move(stripped.error()));
  }
  auto inventory = build_inventory(work.dir(), opts.operation_id);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  // Both sides are sorted by name, so the archive's order does not matter. A mismatch reports
  // counts only, such as 120 authenticated against 121 extracted, or equal counts when only one
  // file's entry differs.
  if (*inventory != sorted_by_name(d.files)) {
    return std::unexpected(CoreError::verification_mismatch(
        opts.operation_id, runtime_artifact(digest),
        fmt::format("{} authenticated runtime files", d.files.size()),
        fmt::format("{} extracted runtime files", inventory->size())));
  }
  emit(RuntimeEvent{RuntimeEvent::Kind::InventoryMatched, digest, inventory->size()});

  // Flushed before the move so the placed files are durable before any record can name them.
  if (auto synced = files::sync_tree(work.dir()); !synced) {
    return io_failure("staged tree sync failed", synced.error());
  }
  auto runtime_dir = files::open_or_mkdir_subdir(root_dir, digest);
  if (!runtime_dir) return io_failure("runtime entry create failed", runtime_dir.error());
  const install::PlaceOperation place = [](const files::CapDir& from, std::string_view rel,
                                           const files::CapDir& to, std::string_view name) {
    return install::RealInstallFs().place_staged(from, rel, to, name);
  };
  // A failed or cancelled move leaves a partial tree, which is removed under a fresh permit. If
  // that permit is refused, its error is reported instead of the move's.
  if (auto placed =
          install::move_tree_via(place, work.dir(), *runtime_dir, *opts.cancel, opts.operation_id);
      !placed) {
    auto permit = gate.admit_removal(digest, action_placement_cleanup);
    if (!permit) return std::unexpected(std::move(permit.error()));
    (void)files::remove_child(root_dir, digest);
    return std::unexpected(std::move(placed.error()));
  }
  // This second sync makes the new entries under root/digest durable.
  if (auto synced = files::sync_tree(*runtime_dir); !synced) {
    return io_failure("runtime entry sync failed", synced.error());
  }
  // The work directory goes before the record is committed, leaving only the placed tree.
  work.remove();

  // smoke_passed starts false, so the committed record claims no smoke test yet.
  RuntimeCompletion record{completion_schema,     digest, d.size, d.version,
                           std::move(*inventory), false};
  if (auto committed = install::commit_document_via(*shared_->fs, completion_path(digest),
                                                    write_completion(record));
      !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  emit(RuntimeEvent{RuntimeEvent::Kind::Committed, digest});

  // The digest's protection is checked again before the smoke step may tear anything down.
  if (auto free = refuse_if_protected(gate, digest, action_smoke_teardown); !free) {
    return std::unexpected(std::move(free.error()));
  }
  RuntimeResolution resolution = resolution_for(root_, request);
  // Read from record before the call below moves record away.
  resolution.file_count = record.files.size();
  return finish_pending_smoke(request, opts, gate, std::move(record), std::move(resolution),
                              root_dir);
}

}  // namespace launcher::runtime
