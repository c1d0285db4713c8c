// The self-update journal, "self-update-journal.json" in the data root: the durable state of the
// one self-update a data root may have in flight, rewritten whole at every step. A document that
// does not read is never overwritten by the reader: a byte copy is preserved beside it and the
// read fails. The functions take no lock; writers are serialised by their callers (the holder of
// the owner role). Any thread.
//
// Stable: the file name, the keys in writing order, the state words and the error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "codec/codec.hpp"
#include "error.hpp"
#include "selfupdate/child_process_identity.hpp"
#include "selfupdate/layout.hpp"

namespace launcher::selfupdate {

inline constexpr std::string_view journal_file_name = "self-update-journal.json";

enum class JournalState : std::uint8_t {
  idle,
  staged,
  probing,
  handoff_pending,
  stabilizing,
  activation_complete,
  rollback_pending,
  rolled_back,
};

// Exact, case-sensitive.
std::optional<JournalState> parse_journal_state(std::string_view word);
std::string_view journal_state_word(JournalState state);

struct SelfUpdateJournal {
  std::uint32_t schema_version = 1;
  std::string operation_id;
  std::string state;
  std::string source_version;
  std::string target_version;
  std::string artifact_digest;
  std::string source_build_identity;
  std::string target_build_identity;
  std::string source_generation_path;
  std::string target_generation_path;
  std::string active_pointer_path;
  std::uint64_t parent_pid = 0;
  std::optional<std::uint64_t> child_pid;
  std::optional<ChildProcessIdentity> child_process_identity;
  std::optional<std::string> nonce;
  std::uint64_t updated_at = 0;
  std::optional<std::string> failure_reason;

  std::expected<JournalState, CoreError> state_enum() const;
  // Complete triple only (a nonzero child pid, an identity and a nonce).
  std::optional<std::tuple<ChildProcessIdentity, std::uint64_t, std::string>> bound_triple() const;
  // The first broken rule, in the documented order.
  std::expected<void, CoreError> validate_for_write() const;

  friend bool operator==(const SelfUpdateJournal&, const SelfUpdateJournal&) = default;
};

// None when there is no document. A document that does not parse or names an unknown state is
// preserved as "self-update-journal.json.corrupt.{now_unix}" and the read fails.
std::expected<std::optional<SelfUpdateJournal>, CoreError> read_journal(
    const SelfUpdateLayout& layout, std::uint64_t now_unix);
// Validates, then commits the compact document durably; then tells the write observer, if any.
std::expected<void, CoreError> write_journal(const SelfUpdateLayout& layout,
                                             const SelfUpdateJournal& journal);

// The seam of the multi-process tests: called on the writing thread after every committed
// journal write, with the document written (a test executable pauses there to be killed). Only a
// test executable's `main` installs one, before any other thread exists; the first installed
// stays. The launcher itself installs none.
using JournalWriteObserver = void (*)(const SelfUpdateLayout& layout,
                                      const SelfUpdateJournal& written);
void install_journal_write_observer(JournalWriteObserver observer);
std::expected<void, CoreError> preserve_corrupt_journal(const std::filesystem::path& data_root,
                                                        std::string_view bytes,
                                                        std::uint64_t now_unix);

// "op-selfup-{n}-{32 hex}".
std::expected<std::string, CoreError> fresh_operation_id(std::uint64_t n);
// `InvalidArgument` {"apply_self_update", message}.
CoreError invalid_arg(std::string message);

}  // namespace launcher::selfupdate

namespace launcher::codec {

template <>
struct RecordTraits<selfupdate::SelfUpdateJournal> {
  using R = selfupdate::SelfUpdateJournal;
  static constexpr std::string_view name = "SelfUpdateJournal";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      field("schema_version", &R::schema_version),
      field("operation_id", &R::operation_id),
      field("state", &R::state),
      field("source_version", &R::source_version),
      field("target_version", &R::target_version),
      field("artifact_digest", &R::artifact_digest),
      field("source_build_identity", &R::source_build_identity),
      field("target_build_identity", &R::target_build_identity),
      field("source_generation_path", &R::source_generation_path),
      field("target_generation_path", &R::target_generation_path),
      field("active_pointer_path", &R::active_pointer_path),
      field("parent_pid", &R::parent_pid),
      field("child_pid", &R::child_pid).default_absent(),
      field("child_process_identity", &R::child_process_identity).default_absent(),
      field("nonce", &R::nonce).default_absent(),
      field("updated_at", &R::updated_at),
      field("failure_reason", &R::failure_reason).default_absent(),
  };
};

}  // namespace launcher::codec

LAUNCHER_CODEC_EXTERN(launcher::selfupdate::SelfUpdateJournal);
