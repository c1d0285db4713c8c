/*
 * Decides across processes which claimant may act on one operation's bound probe child, by
 * publishing a small owner-only gate file in the data root. A claim first takes an exclusive flock
 * on the gate's lock file. It then reads the journal's nonce and any gate already there, and
 * publishes or replaces a gate only when the journal backs it. A gate with a matching nonce is
 * taken over only after its recorded claimant is shown to be gone. Publishing writes and flushes a
 * uniquely named temporary, hard-links it into place so an existing gate is never overwritten,
 * syncs the directory and reads the bytes back. The journal helpers at the end answer the same
 * binding questions for callers after a claim.
 */
#include "selfupdate/commit_gate.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "crypto/constant_time.hpp"
#include "platform/full_flush.hpp"
#include "platform/process_identity.hpp"
#include "selfupdate/build_identity.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/durable_commit.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::selfupdate::CommitGate);

namespace launcher::selfupdate {
namespace fs = std::filesystem;

namespace {

// Gate files hold the bound nonce: owner-only, like every self-update document.
constexpr mode_t gate_file_mode = 0600;
// Makes temporary names unique within this process.
std::atomic<std::uint64_t> gate_publish_counter{0};

// Builds the shared I/O error text "{what} failed at {path}: {system text}". The error code is a
// parameter so a caller can pass an errno it saved before later calls could overwrite it, as the
// link failure path does.
CoreError gate_io(std::string_view what, const fs::path& path, int code) {
  return CoreError::io(
      fmt::format("{} failed at {}: {}", what, path.string(), system_error_text(code)));
}

// O_EXCL makes creation fail if any file of that name already exists, and O_NOFOLLOW refuses a
// symlink, so a leftover or planted name is never reused.
std::expected<void, CoreError> write_gate_temporary(const fs::path& temp, std::string_view bytes) {
  files::UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, gate_file_mode));
  if (!fd.valid()) return std::unexpected(gate_io("commit gate temp create", temp, errno));
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop advances by what was written and retries
  // an interrupted call; for example, 300 bytes may go out as 200 then 100.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(gate_io("commit gate temp write", temp, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The contents are flushed before the temporary is linked as the gate, so once the gate name
  // exists its bytes are already durable.
  if (auto flushed = platform::full_flush(fd.get()); !flushed) {
    return std::unexpected(CoreError::io(fmt::format("commit gate temp sync failed at {}: {}",
                                                     temp.string(), flushed.error().text())));
  }
  return {};
}

// True only when the journal has a complete bound triple and its pid, process identity and nonce
// all equal the given ones. A journal without a triple, as after finalisation, never matches.
bool journal_binds_gate_triple(const SelfUpdateJournal& journal, std::uint64_t child_pid,
                               const ChildProcessIdentity& identity, std::string_view nonce) {
  const auto triple = journal.bound_triple();
  if (!triple) return false;
  const auto& [bound_identity, bound_pid, bound_nonce] = *triple;
  return bound_pid == child_pid && bound_identity == identity && bound_nonce == nonce;
}

}  // namespace

CommitGate CommitGate::for_target(std::string_view winner, std::string_view operation_id,
                                  std::uint64_t child_pid, const ChildProcessIdentity& identity,
                                  std::string_view nonce) {
  CommitGate gate;
  gate.winner = winner;
  gate.operation_id = operation_id;
  gate.child_pid = child_pid;
  // The identity is flattened into two plain fields so the gate's text carries it.
  gate.process_start_time_nanos = identity.process_start_time_nanos;
  gate.boot_identity = identity.boot_identity;
  gate.nonce = nonce;
  return gate;
}

// The checks run in a fixed order, so a gate for another operation is rejected before its winner
// word or target is looked at.
std::expected<void, CoreError> CommitGate::validate(std::string_view expected_operation_id) const {
  if (operation_id != expected_operation_id) {
    return std::unexpected(invalid_arg("commit gate names a different operation"));
  }
  if (winner != gate_winner_commit && winner != gate_winner_terminate &&
      winner != gate_winner_finalize) {
    return std::unexpected(
        invalid_arg("commit gate winner must be commit, terminate, or finalize"));
  }
  // A zero pid, an empty boot identity or a nonce failing is_lower_hex_digest marks the target
  // incomplete. The process start time is not checked, so zero passes.
  if (child_pid == 0 || boot_identity.empty() || !is_lower_hex_digest(nonce)) {
    return std::unexpected(invalid_arg("commit gate carries an incomplete bound triple"));
  }
  return {};
}

fs::path commit_gate_path(const SelfUpdateLayout& layout, std::string_view operation_id,
                          std::string_view kind) {
  // For example, operation "op1" and kind "finalize" give
  // data_root/self-update-gate.op1.finalize.json.
  return layout.data_root / fmt::format("self-update-gate.{}.{}.json", operation_id, kind);
}

fs::path commit_gate_replace_lock_path(const SelfUpdateLayout& layout,
                                       std::string_view operation_id, std::string_view kind) {
  auto path = commit_gate_path(layout, operation_id, kind);
  // Appending to the full path keeps the lock beside its gate and separate for each operation and
  // kind, e.g. self-update-gate.op1.finalize.json.lock.
  path += ".lock";
  return path;
}

// If the caller's identity can't be read, the copy keeps zero claimant fields. prior_claimant_dead
// never reports such a claimant dead, so a gate published that way is displaced only when it is
// invalid or names another nonce.
CommitGate stamp_claimant(const CommitGate& gate) {
  CommitGate stamped = gate;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto identity = platform::current_process_identity(pid);
  if (!identity || identity->process_start_time_nanos > std::numeric_limits<std::uint64_t>::max()) {
    return stamped;
  }
  stamped.claimant_pid = pid;
  stamped.claimant_start_nanos = static_cast<std::uint64_t>(identity->process_start_time_nanos);
  stamped.claimant_boot_identity = identity->boot_identity;
  return stamped;
}

std::expected<files::UniqueFd, CoreError> acquire_gate_replace_lock(const SelfUpdateLayout& layout,
                                                                    std::string_view operation_id,
                                                                    std::string_view kind) {
  const auto path = commit_gate_replace_lock_path(layout, operation_id, kind);
  const auto dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 before the process's mask
  if (ec) return std::unexpected(gate_io("gate lock dir create", dir, ec.value()));
  files::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, gate_file_mode));
  if (!fd.valid()) return std::unexpected(gate_io("gate replace lock open", path, errno));
  // flock waits without limit for any other holder; an interrupted wait is retried and other
  // failures are returned. The lock lasts as long as the returned descriptor stays open, so
  // callers keep it alive across their read, decide and publish steps.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(gate_io("gate replace lock acquire", path, errno));
  }
  return fd;
}

std::expected<bool, CoreError> publish_gate_atomic(const fs::path& gate_path,
                                                   const CommitGate& gate) {
  const std::string bytes = codec::to_text(gate);
  const auto name = gate_path.filename();
  if (name.empty()) {
    return std::unexpected(
        CoreError::io(fmt::format("commit gate path has no file name: {}", gate_path.string())));
  }
  // The process id plus a per-process atomic counter gives each attempt its own temporary, e.g.
  // "...json.tmp.4242-7". Concurrent publishers therefore never collide on O_EXCL.
  const auto counter = gate_publish_counter.fetch_add(1);
  const fs::path temp =
      gate_path.parent_path() / fmt::format("{}.tmp.{}-{}", name.string(), ::getpid(), counter);
  if (auto written = write_gate_temporary(temp, bytes); !written) {
    return std::unexpected(written.error());
  }
  // link refuses to replace an existing name, so a gate is never overwritten. EEXIST means another
  // gate is already there and is reported as a lost race (false), not an error. The temporary is
  // unlinked on every path.
  if (::link(temp.c_str(), gate_path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    if (code == EEXIST) return false;
    return std::unexpected(gate_io("commit gate publish", gate_path, code));
  }
  ::unlink(temp.c_str());
  // Syncing the directory makes the new name durable, not just the file's contents.
  if (auto synced = sync_dir(gate_path.parent_path()); !synced) {
    return std::unexpected(synced.error());
  }
  // Reading the gate back and comparing it byte for byte confirms the name now refers to this
  // gate. A failed read also yields false rather than an error.
  auto back = read_self_update_document(gate_path);
  return back && *back == bytes;
}

std::expected<bool, CoreError> replace_gate_atomic(const fs::path& gate_path,
                                                   const CommitGate& gate) {
  // The old gate is removed first because publishing uses link, which cannot replace a name; a
  // gate already missing is fine. In claim_attempt_scoped_gate this runs while the gate's replace
  // lock is held.
  if (::unlink(gate_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(gate_io("stale commit gate remove", gate_path, errno));
  }
  return publish_gate_atomic(gate_path, gate);
}

bool prior_claimant_dead(const CommitGate& found) {
  constexpr std::uint64_t pid_limit = std::numeric_limits<std::uint32_t>::max();
  // This leans toward "alive": a gate with no claimant pid, a pid wider than 32 bits or no boot
  // identity is never judged dead here.
  if (found.claimant_pid == 0 || found.claimant_pid > pid_limit ||
      found.claimant_boot_identity.empty()) {
    return false;
  }
  const auto pid = static_cast<std::uint32_t>(found.claimant_pid);
  // When the pid can be inspected, the claimant counts as ended if that pid now carries another
  // start time or boot identity, as with a pid reused after the claimant exited.
  if (const auto identity = platform::current_process_identity(pid)) {
    return identity->process_start_time_nanos != found.claimant_start_nanos ||
           identity->boot_identity != found.claimant_boot_identity;
  }
  // When the identity can't be read, pid 1 and pids at or above 2^31 count as ended without
  // probing. Otherwise kill with signal 0 probes the pid: ESRCH means no such process, and any
  // other failure, such as lacking permission, means it exists.
  if (pid == 1 || pid >= (std::uint32_t{1} << 31)) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  const auto record = platform::read_process_record(pid);
  // A process that still exists counts as ended only when its record shows a zombie.
  return record && record->zombie;
}

std::expected<bool, CoreError> claim_attempt_scoped_gate(const SelfUpdateLayout& layout,
                                                         std::string_view operation_id,
                                                         std::string_view kind,
                                                         const CommitGate& gate,
                                                         const SelfUpdateClock& clock) {
  // The candidate is validated and stamped before any file is touched, so an incomplete target
  // fails early.
  if (auto valid = gate.validate(operation_id); !valid) return std::unexpected(valid.error());
  const CommitGate ours = stamp_claimant(gate);
  const auto path = commit_gate_path(layout, operation_id, kind);
  // The lock is held until this function returns, so the journal read, gate read and publish below
  // act as one step against other claimants of this gate.
  auto lock = acquire_gate_replace_lock(layout, operation_id, kind);
  if (!lock) return std::unexpected(lock.error());

  auto bound = journal_bound_nonce(layout, operation_id, clock);
  if (!bound) return std::unexpected(bound.error());
  // Compares the journal's nonce with ours in constant time. This is false when the journal names
  // another operation or holds no nonce.
  const bool journal_binds_us = *bound && crypto::equal_constant_time(**bound, ours.nonce);

  auto bytes = read_self_update_document(path);
  if (!bytes) {
    if (bytes.error().kind() != files::IoErrorKind::NotFound) {
      return std::unexpected(CoreError::io(fmt::format("commit gate re-read failed at {}: {}",
                                                       path.string(), bytes.error().text())));
    }
    // No gate yet: only a claimant whose nonce the journal currently binds may create one; anyone
    // else loses.
    if (!journal_binds_us) return false;
    return publish_gate_atomic(path, ours);
  }
  auto found = codec::from_text<CommitGate>(*bytes);
  // A gate that fails to parse, fails validation or carries another nonce is stale for this
  // binding. It is replaced, again only when the journal binds us.
  if (!found || !found->validate(operation_id) || found->nonce != ours.nonce) {
    if (!journal_binds_us) return false;
    return replace_gate_atomic(path, ours);
  }
  // Same nonce: the gate already stands for this binding. It is taken over only when its claimant
  // has certainly ended and the journal still binds the whole target triple. A live claimant keeps
  // it, even when that claimant is this same process on a repeat call.
  if (!prior_claimant_dead(*found)) return false;
  auto still_bound = journal_still_binds_gate_target(layout, operation_id, ours, clock);
  if (!still_bound) return std::unexpected(still_bound.error());
  if (!*still_bound) return false;
  return replace_gate_atomic(path, ours);
}

std::expected<bool, CoreError> claim_finalize_gate(
    const SelfUpdateLayout& layout, std::string_view operation_id, std::uint64_t child_pid,
    const ChildProcessIdentity& identity, std::string_view nonce, const SelfUpdateClock& clock) {
  const auto gate =
      CommitGate::for_target(gate_winner_finalize, operation_id, child_pid, identity, nonce);
  return claim_attempt_scoped_gate(layout, operation_id, gate_kind_finalize, gate, clock);
}

// A read failure is returned as an error. No journal, or a journal for another operation, gives
// none; otherwise the result is the journal's own nonce, which may itself be absent.
std::expected<std::optional<std::string>, CoreError> journal_bound_nonce(
    const SelfUpdateLayout& layout, std::string_view operation_id, const SelfUpdateClock& clock) {
  auto journal = read_journal(layout, clock.wall_unix());
  if (!journal) return std::unexpected(journal.error());
  if (!*journal || (*journal)->operation_id != operation_id) return std::nullopt;
  return (*journal)->nonce;
}

// Unlike journal_bound_nonce, this compares the full triple, so rebinding to another child or
// identity makes it false even if the nonce matches.
std::expected<bool, CoreError> journal_still_binds_gate_target(const SelfUpdateLayout& layout,
                                                               std::string_view operation_id,
                                                               const CommitGate& gate,
                                                               const SelfUpdateClock& clock) {
  auto journal = read_journal(layout, clock.wall_unix());
  if (!journal) return std::unexpected(journal.error());
  if (!*journal || (*journal)->operation_id != operation_id) return false;
  return journal_binds_gate_triple(
      **journal, gate.child_pid,
      ChildProcessIdentity{gate.process_start_time_nanos, gate.boot_identity}, gate.nonce);
}

// Adds a state check after a won claim: the journal must still be activation_complete and bound to
// this exact triple. Any finalisation or rebinding since the claim makes it false.
std::expected<bool, CoreError> arbitrated_commit_still_ours(
    const SelfUpdateLayout& layout, std::string_view operation_id, const SelfUpdateClock& clock,
    std::uint64_t child_pid, const ChildProcessIdentity& identity, std::string_view nonce) {
  auto journal = read_journal(layout, clock.wall_unix());
  if (!journal) return std::unexpected(journal.error());
  if (!*journal || (*journal)->operation_id != operation_id) return false;
  if ((*journal)->state != journal_state_word(JournalState::activation_complete)) return false;
  return journal_binds_gate_triple(**journal, child_pid, identity, nonce);
}

// A finalised commit shows as activation_complete with no bound triple. A read error, missing
// journal, other operation or still-bound triple all give none.
std::optional<SelfUpdateJournal> finalized_commit_for(const SelfUpdateLayout& layout,
                                                      std::string_view operation_id,
                                                      const SelfUpdateClock& clock) {
  auto journal = read_journal(layout, clock.wall_unix());
  if (!journal || !*journal) return std::nullopt;
  auto& found = **journal;
  if (found.operation_id != operation_id ||
      found.state != journal_state_word(JournalState::activation_complete) ||
      found.bound_triple()) {
    return std::nullopt;
  }
  return std::move(found);
}

// Only the identity is compared. A pid that no longer carries it is AlreadyGone; a matching holder
// is RefusedCooperative on the cooperative platform and is reported AlreadyGone on any other.
SignalOutcome revoke_arbitrated_holder(const ProcessOps& ops, std::uint32_t pid,
                                       const ChildProcessIdentity& identity) {
  if (!identity_matches(ops.query(pid), identity)) return SignalOutcome::AlreadyGone;
  return ops.signal_platform() == cooperative_platform ? SignalOutcome::RefusedCooperative
                                                       : SignalOutcome::AlreadyGone;
}

}  // namespace launcher::selfupdate
