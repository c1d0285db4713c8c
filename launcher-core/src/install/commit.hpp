// The end of an install transaction: the staged tree becomes generation base + 1 of its target,
// is verified, recorded (completion record, manifest cache) and, under the store's commit gate and
// only when the install was not cancelled, made active; the outcome hook then runs and the staging
// directory is removed.
//
// Blocks the install's thread. Holds the target's lock throughout and the commit gate from the
// last cancel check to the end; lock order is target lock, then commit gate.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "error.hpp"
#include "install/install_opts.hpp"
#include "install/outcome.hpp"
#include "install/request_checks.hpp"
#include "install/staging_guard.hpp"
#include "trust/receipt.hpp"

namespace launcher::install {

class InstallStore;

struct CommitRequest {
  std::string_view game;
  std::string_view channel;
  std::string_view digest;  // 64 lower-case hexadecimal characters
  std::uint64_t release_sequence = 0;
  std::string_view manifest_bytes;
  const trust::InstallReceipt& receipt;
  std::uint64_t base_generation = 0;
  ArtifactList artifacts;
  bool dev_manifest = false;
};

// What may fail, in order: Conflict "manifest digest quarantined (crash-loop); refusing reinstall
// of {16 digest characters}...", the record read, Conflict "install superseded by generation {}
// (base was {})", Io "game dir open failed: {}", "versions dir open failed: {}", InvalidArgument
// "manifest digest is not a digest", Io "digest dir open failed: {}", "orphan generation clear
// failed: {}", the move (Cancelled included), the flush, the verification (litter removed), the
// completion record and manifest cache, Cancelled under the gate, Io "verified generation binding
// changed before activation: {}", the read-back validation, the switch (staging removed), and with
// `crash_after_commit` Io "failpoint: crash after commit" after the switch and the hook.
std::expected<InstallOutcome, CoreError> commit_staged(const InstallStore& store,
                                                       const CommitRequest& request,
                                                       StagingGuard& guard,
                                                       const InstallOpts& opts);

// Conflict "manifest digest quarantined (crash-loop); refusing reinstall of {}...".
CoreError quarantined_error(std::string_view digest);

}  // namespace launcher::install
