// The install store: the owner daemon's handle on the install root, the directory holding every
// installed game, one directory per game and channel (the target):
//
//   <game>/<channel>/activation.json, activation.journal.json   the activation record, its journal
//   <game>/<channel>/completion-<digest>-<generation>.json      one per committed generation
//   <game>/<channel>/versions/<digest>/<generation>/            a committed generation's files
//   <game>/<channel>/staging/<operation id>/                    an install in progress
//   <game>/<channel>/manifests/, manifests-dev/                 the verified manifest caches
//
// A cheap handle: copies share the held install root, the file seam, the per-target locks, the
// active-operation set and the store-wide commit lock. Lock order wherever they nest: a target's
// lock (`lock_for`), then the commit lock; neither is re-entrant. Operations marked "the caller
// holds the target's lock" must be called with it held; the others take what they need.
// Every operation is blocking file-system work below the held root, never following a link;
// any thread. Failures are `CoreError` values unless an I/O error is stated. Targets are safe ids
// (`check_target`) wherever an operation tests them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.hpp"
#include "files/cap_dir.hpp"
#include "files/io_error.hpp"
#include "install/activation_record.hpp"
#include "install/generation_ref.hpp"
#include "install/layout.hpp"
#include "install/outcome.hpp"

namespace launcher::catalog {
struct Artifact;
struct GameManifest;
}  // namespace launcher::catalog
namespace launcher::trust {
struct InstallReceipt;
struct TrustAnchor;
}  // namespace launcher::trust
namespace launcher::owner {
class OwnerState;
}
namespace launcher::api {
struct VerifyFilesResponse;
}

namespace launcher::install {

class InstallFs;
struct CachedManifest;       // cached_manifest.hpp
struct CachedManifestEntry;  // manifest_cache.hpp
struct CrashVerdict;         // launch_attempts.hpp

// One committed generation as the installed state reports it.
struct InstalledGeneration {
  std::optional<std::uint64_t> release_sequence;  // absent when its manifest is not cached
  std::string digest;
  std::uint64_t generation = 0;

  friend bool operator==(const InstalledGeneration&, const InstalledGeneration&) = default;
};

struct InstalledState {
  std::optional<InstalledGeneration> active;
  std::optional<InstalledGeneration> previous_good;

  friend bool operator==(const InstalledState&, const InstalledState&) = default;
};

// The active generation of a target, validated, for a launch.
struct ResolvedVersion {
  std::string game;
  std::string channel;
  std::string digest;
  std::filesystem::path path;  // the generation directory, absolute
  std::uint64_t generation = 0;
};

// Installs in progress, as (game, channel, operation id).
struct ActiveOpSet {
  std::mutex mutex;
  std::set<std::tuple<std::string, std::string, std::string>> entries;
};

inline constexpr std::string_view activation_file_name = "activation.json";
inline constexpr std::string_view activation_journal_file_name = "activation.journal.json";

class InstallStore {
 public:
  // Opens the install root (created when absent, `open_trusted_root`). A failure is kept: the
  // store still exists and every operation that needs the root fails in `root_cap`.
  explicit InstallStore(std::filesystem::path root);
  // The same over another file seam (tests, and test-only helper executables).
  InstallStore(std::filesystem::path root, std::shared_ptr<InstallFs> fs);

  const std::filesystem::path& root() const { return root_; }
  InstallFs& fs() const;
  std::shared_ptr<InstallFs> fs_handle() const;
  // The store-wide commit lock (taken inside a target's lock).
  std::mutex& commit_lock() const;
  std::shared_ptr<ActiveOpSet> active_ops() const;

  // --- Layout and documents ---

  // A new handle of the held root; else "install root capability initialization failed: {root}".
  files::IoResult<files::CapDir> root_cap() const;
  // The target's directory, not created: a missing level is the not-found kind, a non-directory
  // "refusing non-directory at {path}".
  files::IoResult<files::CapDir> open_game_cap(std::string_view game,
                                               std::string_view channel) const;
  // The same, creating missing levels durably.
  files::IoResult<files::CapDir> open_or_create_game_cap(std::string_view game,
                                                         std::string_view channel) const;
  // The canonical path of the target's directory, still naming the held one. `Io` with the
  // context "game path resolution refused" or "game path binding changed".
  std::expected<std::filesystem::path, CoreError> game_dir(std::string_view game,
                                                           std::string_view channel) const;
  // The target's lock, made on first use; the same lock for every later call. Not yet locked.
  std::shared_ptr<std::mutex> lock_for(std::string_view game, std::string_view channel) const;
  // The seam's durable document commit; `Io` with the context "record commit failed".
  std::expected<void, CoreError> commit_doc(const files::CapDir& dir, std::string_view rel,
                                            std::string_view bytes) const;

  // --- The activation record (the caller holds the target's lock unless stated) ---

  // The record, with recovery: an unreadable "activation.json" is replaced by the journal's old
  // record when the journal is intact and that record's active generation validates. Neither file:
  // the empty record, nothing written. A journal without a record: `Io` "activation record missing
  // with a recovery journal present; refusing to guess".
  std::expected<ActivationRecord, CoreError> load_activation_recovered(
      std::string_view game, std::string_view channel) const;
  // Writes the journal of the change (unless no record exists yet), then the new record.
  std::expected<void, CoreError> store_activation(std::string_view game, std::string_view channel,
                                                  const ActivationRecord& record,
                                                  std::string_view label) const;
  // The record without recovery; absent: the empty record.
  std::expected<ActivationRecord, CoreError> load_activation(std::string_view game,
                                                             std::string_view channel) const;
  // The journal, or none when absent.
  std::expected<std::optional<ActivationJournal>, CoreError> load_journal(
      std::string_view game, std::string_view channel) const;
  // Puts the journal's old record back as "activation.json" and reads it again.
  std::expected<ActivationRecord, CoreError> recover_activation(std::string_view game,
                                                                std::string_view channel) const;
  // Takes the target's lock itself.
  std::expected<ActivationRecord, CoreError> read_activation(std::string_view game,
                                                             std::string_view channel) const;
  std::expected<std::optional<GenerationRef>, CoreError> active_ref(std::string_view game,
                                                                    std::string_view channel) const;
  // Takes the target's lock itself. Nothing active: `NotFound` {"installed-generation",
  // "{game}/{channel}"}.
  std::expected<ResolvedVersion, CoreError> resolve_active(std::string_view game,
                                                           std::string_view channel) const;
  // The release sequence of the reference's cached manifest (production, then developer cache);
  // none when neither holds it or reading fails. Takes no lock, never fails.
  InstalledGeneration resolve_target_seq(std::string_view game, std::string_view channel,
                                         const GenerationRef& ref) const;

  // --- Launch attempts and crash quarantine (launch_attempts.hpp, launch_attempts.cpp) ---

  // Takes the target's lock. True when the digest's quarantine ends after `now`, and also when
  // the record cannot be read (that read error is logged as a warning). Never fails.
  bool is_quarantined(std::string_view game, std::string_view channel, std::string_view digest,
                      std::uint64_t now) const;
  // The same test; the caller holds the target's lock.
  bool is_quarantined_locked(std::string_view game, std::string_view channel,
                             std::string_view digest, std::uint64_t now) const;
  // Begins a launch attempt of the active generation, which must be exactly the expected one,
  // replacing an attempt of the same instance; returns its fresh nonce (a version 4 UUID). The
  // caller holds the target's lock. Nothing active: `NotFound` {"installed-generation",
  // "{game}/{channel}"}; another generation: `Conflict` "active generation changed during launch
  // of {game}/{channel}: expected {digest}#{generation}, found {digest}#{generation}".
  std::expected<std::string, CoreError> begin_attempt_exact_locked(
      std::string_view game, std::string_view channel, std::string_view expected_digest,
      std::uint64_t expected_generation, std::uint64_t data_generation,
      std::string_view instance_id) const;
  // Resolves the active generation (taking the target's lock) and leases it in the owner state
  // under `lease_key`, replacing a lease held under that key. The caller holds the owner state's
  // lock.
  std::expected<ResolvedVersion, CoreError> acquire_launch_lease(owner::OwnerState& state,
                                                                 std::string_view game,
                                                                 std::string_view channel,
                                                                 std::string_view lease_key) const;
  // The instance whose pending attempt carries the nonce, or none. Takes the target's lock.
  std::expected<std::optional<std::string>, CoreError> pending_nonce_owner(
      std::string_view game, std::string_view channel, std::string_view nonce) const;
  // Confirms the attempt with this nonce: it ends and its generation becomes `known_good`. Takes
  // the target's lock. `InvalidArgument` "no pending launch attempt to confirm" or "nonce does not
  // match the pending attempt".
  std::expected<void, CoreError> mark_good(std::string_view game, std::string_view channel,
                                           std::string_view nonce) const;
  // Ends the instance's attempts; writes nothing when it has none. Takes the target's lock; the
  // `_locked` form is for a caller that holds it.
  std::expected<void, CoreError> abandon_attempt(std::string_view game, std::string_view channel,
                                                 std::string_view instance_id) const;
  std::expected<void, CoreError> abandon_attempt_locked(std::string_view game,
                                                        std::string_view channel,
                                                        std::string_view instance_id) const;
  // Stamps a crash of the active generation at `now` (Unix seconds) and answers how it counts
  // (see `CrashVerdict`); a crash loop quarantines the digest, disqualifies the generation and
  // falls back to `previous_good` when it still validates. Takes the target's lock.
  // `InvalidArgument` "crash digest is not a manifest digest" unless 64 lower-case hex.
  std::expected<CrashVerdict, CoreError> record_crash(std::string_view game,
                                                      std::string_view channel,
                                                      std::string_view digest,
                                                      std::uint64_t generation,
                                                      std::uint64_t now) const;

  // --- Generations (take no lock) ---

  // versions/<digest>/<generation>/ held. Missing (or a digest that is not 64 lower-case hex):
  // `NotFound` {"installed-generation", "{game}/{channel}@{digest}/{generation}"}; other failures
  // `Io` "generation resolution refused: {cause}".
  std::expected<files::CapDir, CoreError> open_generation(std::string_view game,
                                                          std::string_view channel,
                                                          std::string_view digest,
                                                          std::uint64_t generation) const;
  // The full validity check of an opened generation: its completion record, its cached manifest
  // (same game, channel and release sequence), and exactly the platform's artifacts in place.
  std::expected<void, CoreError> validate_generation_cap(std::string_view game,
                                                         std::string_view channel,
                                                         const GenerationRef& ref,
                                                         const files::CapDir& dir) const;
  // Opens and validates between two label-binding checks; any failure to open is `Io`
  // "generation bytes do not verify".
  std::expected<files::CapDir, CoreError> open_validated_generation(std::string_view game,
                                                                    std::string_view channel,
                                                                    const GenerationRef& ref) const;
  std::expected<void, CoreError> validate_generation_ref(std::string_view game,
                                                         std::string_view channel,
                                                         const GenerationRef& ref) const;
  // The tree holds exactly the artifacts as regular single-link files of their size and digest;
  // else `VerificationMismatch` {operation_id, artifact, expected, found}.
  std::expected<void, CoreError> verify_placed_files(const files::CapDir& dir,
                                                     std::span<const catalog::Artifact> artifacts,
                                                     std::string_view operation_id) const;
  // The same question as `verify_placed_files` on the opened generation; any problem is false.
  bool generation_files_valid(std::string_view game, std::string_view channel,
                              std::span<const catalog::Artifact> artifacts,
                              std::uint64_t generation, std::string_view digest) const;

  // --- Verified manifest caches (manifest_cache.cpp) ---

  // Commits <digest>.json then <digest>.receipt.json into manifests/ (manifests-dev/ with
  // `developer`), always writing.
  std::expected<void, CoreError> cache_bytes_and_receipt(
      bool developer, std::string_view game, std::string_view channel, std::string_view digest,
      std::string_view manifest_bytes, const trust::InstallReceipt& receipt) const;
  // The entry of one cache, none when it holds no usable entry under that digest.
  std::expected<std::optional<CachedManifest>, CoreError> load_cached_manifest_in(
      std::string_view game, std::string_view channel, std::string_view digest,
      bool developer) const;
  // The developer cache's manifest after its digest binding check, or none.
  std::expected<std::optional<catalog::GameManifest>, CoreError> load_dev_manifest_integrity(
      std::string_view game, std::string_view channel, std::string_view digest) const;
  // Caches a manifest the trust store has just verified, with its sidecar and receipt, after
  // checking bounds and bindings; files already holding the same bytes are not rewritten.
  // Returns the digest.
  std::expected<std::string, CoreError> cache_verified_manifest(
      std::string_view game, std::string_view channel, std::string_view manifest_bytes,
      std::string_view sidecar, const trust::InstallReceipt& receipt) const;
  // Writes the sidecar and the authorizing anchor of a developer entry into manifests-dev/.
  std::expected<void, CoreError> persist_dev_authorization(std::string_view game,
                                                           std::string_view channel,
                                                           std::string_view digest,
                                                           std::string_view sidecar,
                                                           const trust::TrustAnchor& anchor) const;
  // The production entries, in no defined order; a damaged entry fails the whole listing.
  std::expected<std::vector<CachedManifestEntry>, CoreError> cached_manifests(
      std::string_view game, std::string_view channel) const;

  // --- The installed generation as a whole ---

  // The player's file verification of the active generation (takes the target's lock). Damage
  // takes the generation out of good standing ("verify_files"); it stays active.
  std::expected<api::VerifyFilesResponse, CoreError> verify_files(std::string_view game,
                                                                  std::string_view channel) const;
  // The active and previous good generations (takes the target's lock).
  std::expected<InstalledState, CoreError> installed_state(std::string_view game,
                                                           std::string_view channel) const;
  // Ends an install whose release is already installed and intact: under the commit lock, a set
  // cancel flag gives `Cancelled` {operation_id}, else `on_outcome` (when set) is told.
  std::expected<InstallOutcome, CoreError> finish_up_to_date(
      const CancelFlag& cancel, std::string_view operation_id, InstallOutcome outcome,
      const OutcomeCallback& on_outcome) const;

 private:
  struct Shared;
  std::filesystem::path root_;
  std::shared_ptr<Shared> shared_;
};

// Both parts safe ids, the game first; else InvalidArgument {"install_update", "{game|channel}
// is not a safe id"}.
std::expected<void, CoreError> check_target(std::string_view game, std::string_view channel);

}  // namespace launcher::install
