// Commit gates: one small file per operation and decision kind in the data root, whose first
// valid publisher decides the fate of the bound probe child ("commit", "terminate") or wins the
// finalisation ("finalize"). Claims of one gate are serialised across processes by an exclusive
// advisory lock on "{gate}.lock"; a gate appears only as a hard link to a fully written and
// synced temporary, so no reader sees a partial gate. A found gate is replaced only when it is
// unreadable or names another nonce (and the journal binds the claimant), or when its claimant
// is certainly dead and the journal still binds its target. Gate files, temporaries and locks are
// 0600 and never opened through a link.
//
// Also the journal queries a claimant asks. Synchronous; any thread; the lock waits without limit.
// Stable: the file names, the nine keys in writing order and the error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "error.hpp"
#include "files/unique_fd.hpp"
#include "selfupdate/child_process_identity.hpp"
#include "selfupdate/clock.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/layout.hpp"
#include "selfupdate/process_ops.hpp"

namespace launcher::selfupdate {

inline constexpr std::string_view gate_kind_handoff = "handoff";
inline constexpr std::string_view gate_kind_restart = "restart";
inline constexpr std::string_view gate_kind_finalize = "finalize";
inline constexpr std::string_view gate_winner_commit = "commit";
inline constexpr std::string_view gate_winner_terminate = "terminate";
inline constexpr std::string_view gate_winner_finalize = "finalize";

struct CommitGate {
  std::string winner;
  std::string operation_id;
  std::uint64_t child_pid = 0;
  std::uint64_t process_start_time_nanos = 0;
  std::string boot_identity;
  std::string nonce;
  std::uint64_t claimant_pid = 0;
  std::uint64_t claimant_start_nanos = 0;
  std::string claimant_boot_identity;

  // Target fields set, claimant fields empty.
  static CommitGate for_target(std::string_view winner, std::string_view operation_id,
                               std::uint64_t child_pid, const ChildProcessIdentity& identity,
                               std::string_view nonce);
  // Operation, then winner word, then a complete target (nonzero pid, boot identity, 64
  // lowercase hex nonce); `InvalidArgument` "apply_self_update".
  std::expected<void, CoreError> validate(std::string_view expected_operation_id) const;

  friend bool operator==(const CommitGate&, const CommitGate&) = default;
};

// data root / "self-update-gate.{operation}.{kind}.json".
std::filesystem::path commit_gate_path(const SelfUpdateLayout& layout,
                                       std::string_view operation_id, std::string_view kind);
// The gate path with ".lock" appended.
std::filesystem::path commit_gate_replace_lock_path(const SelfUpdateLayout& layout,
                                                    std::string_view operation_id,
                                                    std::string_view kind);

// A copy naming the calling process as claimant; unchanged when its identity cannot be read.
CommitGate stamp_claimant(const CommitGate& gate);

// The open, exclusively locked lock file; closing it releases the lock.
std::expected<files::UniqueFd, CoreError> acquire_gate_replace_lock(const SelfUpdateLayout& layout,
                                                                    std::string_view operation_id,
                                                                    std::string_view kind);

// True when the gate file now holds exactly `gate`'s bytes; false when another gate is there.
std::expected<bool, CoreError> publish_gate_atomic(const std::filesystem::path& gate_path,
                                                   const CommitGate& gate);
// Removes the gate file (absent is no error), then publishes.
std::expected<bool, CoreError> replace_gate_atomic(const std::filesystem::path& gate_path,
                                                   const CommitGate& gate);

// Whether the claimant named by a found gate has certainly ended.
bool prior_claimant_dead(const CommitGate& found);

// The arbitration: true when the caller now holds the operation's gate of `kind`, false when it
// lost (no error).
std::expected<bool, CoreError> claim_attempt_scoped_gate(const SelfUpdateLayout& layout,
                                                         std::string_view operation_id,
                                                         std::string_view kind,
                                                         const CommitGate& gate,
                                                         const SelfUpdateClock& clock);
// Claims the "finalize" gate with winner "finalize" for this bound child.
std::expected<bool, CoreError> claim_finalize_gate(
    const SelfUpdateLayout& layout, std::string_view operation_id, std::uint64_t child_pid,
    const ChildProcessIdentity& identity, std::string_view nonce, const SelfUpdateClock& clock);

// The journal's nonce when the journal names this operation; none without a journal or for
// another operation.
std::expected<std::optional<std::string>, CoreError> journal_bound_nonce(
    const SelfUpdateLayout& layout, std::string_view operation_id, const SelfUpdateClock& clock);
// Whether the journal names this operation and its complete triple equals the gate's target.
std::expected<bool, CoreError> journal_still_binds_gate_target(const SelfUpdateLayout& layout,
                                                               std::string_view operation_id,
                                                               const CommitGate& gate,
                                                               const SelfUpdateClock& clock);
// Whether the journal names this operation in "activation_complete" and still binds this triple.
std::expected<bool, CoreError> arbitrated_commit_still_ours(
    const SelfUpdateLayout& layout, std::string_view operation_id, const SelfUpdateClock& clock,
    std::uint64_t child_pid, const ChildProcessIdentity& identity, std::string_view nonce);
// The journal when this operation is "activation_complete" without a triple (finalized); none
// otherwise, a read failure included.
std::optional<SelfUpdateJournal> finalized_commit_for(const SelfUpdateLayout& layout,
                                                      std::string_view operation_id,
                                                      const SelfUpdateClock& clock);
// `AlreadyGone` when `pid` no longer carries `identity`; else `RefusedCooperative` on the
// cooperative platform. Sends nothing.
SignalOutcome revoke_arbitrated_holder(const ProcessOps& ops, std::uint32_t pid,
                                       const ChildProcessIdentity& identity);

}  // namespace launcher::selfupdate

namespace launcher::codec {

template <>
struct RecordTraits<selfupdate::CommitGate> {
  using R = selfupdate::CommitGate;
  static constexpr std::string_view name = "CommitGate";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      field("winner", &R::winner),
      field("operation_id", &R::operation_id),
      field("child_pid", &R::child_pid),
      field("process_start_time_nanos", &R::process_start_time_nanos),
      field("boot_identity", &R::boot_identity),
      field("nonce", &R::nonce),
      field("claimant_pid", &R::claimant_pid).defaults([] { return std::uint64_t{0}; }),
      field("claimant_start_nanos", &R::claimant_start_nanos).defaults([] {
        return std::uint64_t{0};
      }),
      field("claimant_boot_identity", &R::claimant_boot_identity).defaults([] {
        return std::string();
      }),
  };
};

}  // namespace launcher::codec

LAUNCHER_CODEC_EXTERN(launcher::selfupdate::CommitGate);
