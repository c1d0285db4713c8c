// The Java runtime store: a content-addressed cache of verified Java runtimes below one cache
// root. Per runtime archive digest the root holds the runtime's directory, its completion record
// "{digest}.completion.json" and its lock file "{digest}.lock"; "staging" holds the work
// directories of acquisitions in progress.
//
// `resolve_raw` turns a request into the path of a `java` that was re-hashed against its signed
// description just now: a cached runtime is revalidated file by file at every use (and smoke-tested
// once, when its record says it has not been), and a missing one is downloaded, unpacked within
// limits, compared with the descriptor, placed under its digest, recorded and smoke-tested.
// Nothing verified is ever repaired: a difference is refused; only a runtime that fails its smoke
// test is removed, and only when the protection gate allows it.
//
// Threads: a store is a cheap handle. Copies share the lock table, the file operations, the smoke
// hook, the event sink and the sync hook; stores made separately share nothing. `resolve_raw`
// blocks the calling thread and may run on several threads at once: resolutions of one digest
// exclude each other through the lock table (one process) and the digest's lock file (across
// stores and processes), waiting in 50 ms slices that honour the cancel flag; other digests run
// side by side. The event sink and the smoke hook are called on the resolving thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "files/cap_dir.hpp"
#include "files/io_error.hpp"
#include "files/unique_fd.hpp"
#include "install/outcome.hpp"
#include "runtime/completion_record.hpp"
#include "runtime/extract.hpp"
#include "runtime/protection_gate.hpp"
#include "runtime/request.hpp"

namespace launcher::install {
class ArtifactFetch;
class InstallFs;
}  // namespace launcher::install

namespace launcher::runtime {

class DigestLockTable;

// One resolution's options.
struct RuntimeOpts {
  std::string operation_id;  // carried by Cancelled and VerificationMismatch; opaque here
  install::CancelFlag cancel = install::make_cancel_flag();
};

// What a resolution gives. Stable: the launch and the developer command report these.
struct RuntimeResolution {
  std::string digest;               // the descriptor's SHA-256
  std::filesystem::path java_path;  // root/digest/bin/java ("bin/java.exe" for windows)
  std::string version;              // the descriptor's version text
  std::uint64_t file_count = 0;     // inventory entries
  friend bool operator==(const RuntimeResolution&, const RuntimeResolution&) = default;
};

struct RuntimeEvent {
  enum class Kind { InventoryMatched, Committed, SmokePassed };
  Kind kind;
  std::string digest;
  std::uint64_t file_count = 0;  // InventoryMatched only
  friend bool operator==(const RuntimeEvent&, const RuntimeEvent&) = default;
};

// Takes the `java` path; gives what it printed (standard error, then standard output).
using SmokeHook =
    std::function<std::expected<std::string, CoreError>(const std::filesystem::path& java)>;
using EventSink = std::function<void(const RuntimeEvent&)>;

struct RuntimeStoreTimings {
  std::chrono::nanoseconds lock_slice = std::chrono::milliseconds(50);  // lock waits, cancel checks
};

// The open, locked lock file of one digest; closing it releases the lock (the file stays).
struct DigestFileLock {
  files::UniqueFd fd;
};

class RuntimeStore {
 public:
  // The real file operations, the real `java -version` smoke test, a fresh lock table, no event
  // sink, no sync hook. Touches nothing on disk.
  explicit RuntimeStore(std::filesystem::path root);

  // Copies sharing everything but the root with this store, with one part replaced (tests and
  // the benches set them; the system never does).
  RuntimeStore with_fs(std::shared_ptr<install::InstallFs> fs) const;
  RuntimeStore with_smoke(SmokeHook smoke) const;
  RuntimeStore with_events(EventSink events) const;
  RuntimeStore with_sync_hook(SyncHook hook) const;
  RuntimeStore with_timings(RuntimeStoreTimings timings) const;

  const std::filesystem::path& root() const { return root_; }

  // See request.hpp.
  static std::expected<std::uint32_t, CoreError> check_request(const RuntimeRequest& request) {
    return runtime::check_request(request);
  }
  // root / "{digest}.completion.json".
  std::filesystem::path completion_path(std::string_view digest) const;
  // Hands the event to the sink, when there is one.
  void emit(const RuntimeEvent& event) const;

  // The verified runtime for the request. Errors: the request check's; the cache root's
  // admission (Io); Cancelled {operation_id} while waiting for a lock or right after;
  // Io "runtime digest lock open failed: {}"; LockError "runtime digest lock failed: {}"; then
  // those of revalidation, the smoke gate or the acquisition, unchanged. `fetcher` is used only
  // when the runtime is not cached. No caller may hold the gate's owner-state lock.
  std::expected<RuntimeResolution, CoreError> resolve_raw(const RuntimeRequest& request,
                                                          const install::ArtifactFetch& fetcher,
                                                          const RuntimeOpts& opts,
                                                          const ProtectionGate& gate) const;

  // --- the steps of a resolution, each with the digest's locks held by the caller

  // The cached runtime proven again from the disk: nothing when it has no completion record, else
  // the record (schema 1 handed on as not smoke-tested) and the resolution. Read-only.
  std::expected<std::optional<std::pair<RuntimeCompletion, RuntimeResolution>>, CoreError>
  revalidate(const RuntimeRequest& request, const files::CapDir& root_dir) const;

  // Runs the smoke hook; seals the record on a matching banner and emits SmokePassed; otherwise
  // tears the runtime down (record first) unless the gate protects it (then Conflict).
  std::expected<RuntimeResolution, CoreError> finish_pending_smoke(
      const RuntimeRequest& request, const RuntimeOpts& opts, const ProtectionGate& gate,
      RuntimeCompletion record, RuntimeResolution resolution, const files::CapDir& root_dir) const;

  // Downloads, unpacks, compares, places, records and smoke-tests a runtime not cached.
  std::expected<RuntimeResolution, CoreError> acquire(const RuntimeRequest& request,
                                                      const install::ArtifactFetch& fetcher,
                                                      const RuntimeOpts& opts,
                                                      const ProtectionGate& gate,
                                                      const files::CapDir& root_dir) const;

  // The digest's in-process mutex from the shared lock table, inserted when missing.
  std::shared_ptr<std::timed_mutex> lock_for_digest(const std::string& digest) const;

  // Opens "{digest}.lock" below the held root (no link, regular only, 0o600, close-on-exec,
  // non-blocking) and takes its exclusive lock, retrying every slice until it is free or the
  // cancel flag is set.
  std::expected<DigestFileLock, CoreError> acquire_digest_file_lock(const files::CapDir& root_dir,
                                                                    std::string_view digest,
                                                                    const RuntimeOpts& opts) const;

 private:
  struct Shared;
  RuntimeStore(std::filesystem::path root, std::shared_ptr<const Shared> shared)
      : root_(std::move(root)), shared_(std::move(shared)) {}
  // A copy whose shared parts are this store's with `change` applied.
  RuntimeStore changed(const std::function<void(Shared&)>& change) const;

  std::filesystem::path root_;
  std::shared_ptr<const Shared> shared_;
};

// Prepares and holds the cache root: its parent is created and made canonical, the root created
// when missing; a linked or non-directory root is refused. The label is the canonical path.
std::expected<files::CapDir, CoreError> admit_cache_root(const std::filesystem::path& root);

}  // namespace launcher::runtime
