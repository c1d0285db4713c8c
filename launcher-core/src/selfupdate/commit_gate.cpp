#include "selfupdate/commit_gate.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::selfupdate::CommitGate);

namespace launcher::selfupdate {
namespace {
CoreError gate_unbuilt() {
  return CoreError::not_implemented("apply_self_update", "22", "commit gates");
}
}  // namespace

CommitGate CommitGate::for_target(std::string_view winner, std::string_view operation_id,
                                  std::uint64_t child_pid, const ChildProcessIdentity& identity,
                                  std::string_view nonce) {
  CommitGate gate;
  gate.winner = winner;
  gate.operation_id = operation_id;
  gate.child_pid = child_pid;
  gate.process_start_time_nanos = identity.process_start_time_nanos;
  gate.boot_identity = identity.boot_identity;
  gate.nonce = nonce;
  return gate;
}
std::expected<void, CoreError> CommitGate::validate(std::string_view) const {
  return std::unexpected(gate_unbuilt());
}
std::filesystem::path commit_gate_path(const SelfUpdateLayout& layout,
                                       std::string_view operation_id, std::string_view kind) {
  return layout.data_root / (std::string("self-update-gate.") + std::string(operation_id) + "." +
                             std::string(kind) + ".json");
}
std::filesystem::path commit_gate_replace_lock_path(const SelfUpdateLayout& layout,
                                                    std::string_view operation_id,
                                                    std::string_view kind) {
  auto path = commit_gate_path(layout, operation_id, kind);
  path += ".lock";
  return path;
}
CommitGate stamp_claimant(const CommitGate& gate) {
  return gate;
}
std::expected<files::UniqueFd, CoreError> acquire_gate_replace_lock(const SelfUpdateLayout&,
                                                                    std::string_view,
                                                                    std::string_view) {
  return std::unexpected(gate_unbuilt());
}
std::expected<bool, CoreError> publish_gate_atomic(const std::filesystem::path&,
                                                   const CommitGate&) {
  return std::unexpected(gate_unbuilt());
}
std::expected<bool, CoreError> replace_gate_atomic(const std::filesystem::path&,
                                                   const CommitGate&) {
  return std::unexpected(gate_unbuilt());
}
bool prior_claimant_dead(const CommitGate&) {
  return false;
}
std::expected<bool, CoreError> claim_attempt_scoped_gate(const SelfUpdateLayout&, std::string_view,
                                                         std::string_view, const CommitGate&,
                                                         const SelfUpdateClock&) {
  return std::unexpected(gate_unbuilt());
}
std::expected<bool, CoreError> claim_finalize_gate(const SelfUpdateLayout&, std::string_view,
                                                   std::uint64_t, const ChildProcessIdentity&,
                                                   std::string_view, const SelfUpdateClock&) {
  return std::unexpected(gate_unbuilt());
}
std::expected<std::optional<std::string>, CoreError> journal_bound_nonce(const SelfUpdateLayout&,
                                                                         std::string_view,
                                                                         const SelfUpdateClock&) {
  return std::unexpected(gate_unbuilt());
}
std::expected<bool, CoreError> journal_still_binds_gate_target(const SelfUpdateLayout&,
                                                               std::string_view, const CommitGate&,
                                                               const SelfUpdateClock&) {
  return std::unexpected(gate_unbuilt());
}
std::expected<bool, CoreError> arbitrated_commit_still_ours(const SelfUpdateLayout&,
                                                            std::string_view,
                                                            const SelfUpdateClock&, std::uint64_t,
                                                            const ChildProcessIdentity&,
                                                            std::string_view) {
  return std::unexpected(gate_unbuilt());
}
std::optional<SelfUpdateJournal> finalized_commit_for(const SelfUpdateLayout&, std::string_view,
                                                      const SelfUpdateClock&) {
  return std::nullopt;
}
SignalOutcome revoke_arbitrated_holder(const ProcessOps&, std::uint32_t,
                                       const ChildProcessIdentity&) {
  return SignalOutcome::AlreadyGone;
}

}  // namespace launcher::selfupdate
