/*
 * Reads, validates, writes and names the self-update journal kept in the data root. write_journal
 * validates first and commits the encoded bytes, then calls the write observer; only the first
 * non-null observer installed takes effect for the process. read_journal returns nothing when the
 * file is absent. When the bytes do not parse or carry an unknown state, it saves a copy beside
 * the journal before refusing. State words and JournalState convert by position, and validation
 * ties "probing", "handoff_pending" and "stabilizing" to a complete bound child triple.
 */
#include "selfupdate/journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "files/unique_fd.hpp"
#include "selfupdate/build_identity.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/durable_commit.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::selfupdate::SelfUpdateJournal);

namespace launcher::selfupdate {
namespace fs = std::filesystem;

namespace {

// Indexed by JournalState's numeric value in both directions, so this order must follow the
// enumeration: "probing" sits at index 2 and converts to JournalState value 2.
constexpr std::array<std::string_view, 8> journal_state_words = {"idle",
                                                                 "staged",
                                                                 "probing",
                                                                 "handoff_pending",
                                                                 "stabilizing",
                                                                 "activation_complete",
                                                                 "rollback_pending",
                                                                 "rolled_back"};

// Accepted boot identities are 1 to 256 bytes long: 256 passes, 257 fails.
constexpr std::size_t boot_identity_limit = 256;
// Preserved copies hold the nonce too: owner-only, never through a link.
constexpr mode_t preserved_copy_mode = 0600;

// The states in which a child process has been bound to the operation.
bool requires_bound_child(JournalState state) {
  return state == JournalState::probing || state == JournalState::handoff_pending ||
         state == JournalState::stabilizing;
}

}  // namespace

std::expected<void, CoreError> ChildProcessIdentity::validate() const {
  if (boot_identity.empty() || boot_identity.size() > boot_identity_limit) {
    return std::unexpected(invalid_arg("child process identity carries an empty boot identity"));
  }
  return {};
}

// Every journal validation error is an invalid argument of the apply_self_update command.
CoreError invalid_arg(std::string message) {
  return CoreError::invalid_argument("apply_self_update", std::move(message));
}

// Exact, case-sensitive match: "Staged" is no state and yields none.
std::optional<JournalState> parse_journal_state(std::string_view word) {
  for (std::size_t i = 0; i < journal_state_words.size(); ++i) {
    if (journal_state_words[i] == word) return static_cast<JournalState>(i);
  }
  return std::nullopt;
}

// Expects one of the eight enumerators, since the value indexes the word array directly.
std::string_view journal_state_word(JournalState state) {
  return journal_state_words[static_cast<std::size_t>(state)];
}

// The journal stores its state as text, so an unknown word surfaces here as an invalid argument.
std::expected<JournalState, CoreError> SelfUpdateJournal::state_enum() const {
  if (auto parsed = parse_journal_state(state)) return *parsed;
  return std::unexpected(
      invalid_arg(fmt::format("self-update journal carries unknown state '{}'", state)));
}

std::optional<std::tuple<ChildProcessIdentity, std::uint64_t, std::string>>
SelfUpdateJournal::bound_triple() const {
  // A pid of 0 counts as no child, so a pid of 0 with identity and nonce present is not a bound
  // triple.
  if (child_pid && *child_pid != 0 && child_process_identity && nonce) {
    return std::tuple{*child_process_identity, *child_pid, *nonce};
  }
  return std::nullopt;
}

// Checks run in this order and the first failure is returned, so a bad schema version hides every
// later problem.
std::expected<void, CoreError> SelfUpdateJournal::validate_for_write() const {
  auto fail = [](std::string message) { return std::unexpected(invalid_arg(std::move(message))); };
  if (schema_version != 1) {
    return fail(
        fmt::format("self-update journal schema_version must be 1, got {}", schema_version));
  }
  if (operation_id.empty()) return fail("self-update journal operation_id must not be empty");
  auto parsed = state_enum();
  if (!parsed) return std::unexpected(parsed.error());
  // The first_non_digest helper names the first field that fails, in the listed order.
  if (auto key = first_non_digest({{"artifact_digest", &artifact_digest},
                                   {"source_build_identity", &source_build_identity},
                                   {"target_build_identity", &target_build_identity}})) {
    return fail(fmt::format("self-update journal {} is not a lowercase sha256 hex digest", *key));
  }
  if (auto key = first_empty({{"source_version", &source_version},
                              {"target_version", &target_version},
                              {"source_generation_path", &source_generation_path},
                              {"target_generation_path", &target_generation_path},
                              {"active_pointer_path", &active_pointer_path}})) {
    return fail(fmt::format("self-update journal {} must not be empty", *key));
  }
  if (parent_pid == 0) return fail("self-update journal parent_pid must be nonzero");
  if (child_process_identity) {
    if (auto valid = child_process_identity->validate(); !valid) return valid;
  }
  if (nonce && !is_lower_hex_digest(*nonce)) {
    return fail("self-update journal nonce is not 64 lowercase hex");
  }
  const bool complete = bound_triple().has_value();
  // With child_pid 0 but identity and nonce set, the triple is neither complete nor absent. That
  // fails as partial in "staged", and as missing a complete triple in "probing".
  const bool absent = !child_pid && !child_process_identity && !nonce;
  if (requires_bound_child(*parsed)) {
    if (!complete) {
      return fail(fmt::format(
          "self-update journal state '{}' requires a complete bound child triple", state));
    }
  } else if (!complete && !absent) {
    return fail("self-update journal carries a partial bound child triple");
  }
  return {};
}

// Only parsing and the state word are checked on read; the full validate_for_write rules apply
// only when writing.
std::expected<std::optional<SelfUpdateJournal>, CoreError> read_journal(
    const SelfUpdateLayout& layout, std::uint64_t now_unix) {
  const fs::path path = layout.data_root / journal_file_name;
  auto bytes = read_self_update_document(path);
  if (!bytes) {
    // A missing journal means no update is recorded and is not an error; any other read failure is
    // Io.
    if (bytes.error().kind() == files::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(CoreError::io(fmt::format("self-update journal read failed at {}: {}",
                                                     path.string(), bytes.error().text())));
  }
  auto journal = codec::from_text<SelfUpdateJournal>(*bytes);
  std::string_view refusal;
  if (!journal) {
    refusal = "self-update journal is malformed; preserved for inspection";
  } else if (!journal->state_enum()) {
    refusal = "self-update journal carries an unknown state; preserved for inspection";
  } else {
    return std::optional<SelfUpdateJournal>(std::move(*journal));
  }
  // If the copy cannot be saved, that preservation error is returned in place of the refusal.
  if (auto kept = preserve_corrupt_journal(layout.data_root, *bytes, now_unix); !kept) {
    return std::unexpected(kept.error());
  }
  // The journal file itself is left where it is; only the copy is added.
  return std::unexpected(invalid_arg(std::string(refusal)));
}

namespace {

// A function-local static, so it is initialized once and shared by all threads through atomic
// loads.
std::atomic<JournalWriteObserver>& journal_write_observer() {
  static std::atomic<JournalWriteObserver> observer = nullptr;
  return observer;
}

}  // namespace

void install_journal_write_observer(JournalWriteObserver observer) {
  JournalWriteObserver none = nullptr;
  // Swaps only while no observer is set, so later installs are ignored once a non-null one is in
  // place.
  journal_write_observer().compare_exchange_strong(none, observer);
}

std::expected<void, CoreError> write_journal(const SelfUpdateLayout& layout,
                                             const SelfUpdateJournal& journal) {
  // An invalid journal never reaches the disk.
  if (auto valid = journal.validate_for_write(); !valid) return valid;
  auto committed =
      commit_document_bytes(layout.data_root / journal_file_name, codec::to_text(journal));
  if (!committed) return committed;
  // Called on the writing thread, and only after the commit succeeded.
  if (const auto observer = journal_write_observer().load()) observer(layout, journal);
  return committed;
}

std::expected<void, CoreError> preserve_corrupt_journal(const fs::path& data_root,
                                                        std::string_view bytes,
                                                        std::uint64_t now_unix) {
  // With now_unix 42 the copy is named journal_file_name followed by ".corrupt.42"; two
  // corruptions in the same second share one copy.
  const fs::path copy = data_root / fmt::format("{}.corrupt.{}", journal_file_name, now_unix);
  auto failed = [&](int code) {
    return std::unexpected(CoreError::io(
        fmt::format("self-update journal is corrupt AND preservation failed at {}: {}",
                    copy.string(), system_error_text(code))));
  };
  // O_NOFOLLOW makes the open fail when the copy path is a symbolic link; O_TRUNC replaces an
  // earlier copy of the same name.
  files::UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            preserved_copy_mode));
  if (!fd.valid()) return failed(errno);
  std::size_t done = 0;
  // Repeats short writes until every byte is out and retries calls interrupted by a signal.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// With n 3 this yields "op-selfup-3-" followed by the generated hex text; a failure to generate
// that text is passed on.
std::expected<std::string, CoreError> fresh_operation_id(std::uint64_t n) {
  auto hex = simple_uuid();
  if (!hex) return std::unexpected(hex.error());
  return fmt::format("op-selfup-{}-{}", n, *hex);
}

}  // namespace launcher::selfupdate
