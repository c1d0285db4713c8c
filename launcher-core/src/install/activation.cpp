/*
 * Reads and writes each game and channel's activation record. load_activation reads strictly;
 * load_activation_recovered sends an unreadable record to recover_activation, which puts back the
 * journal's old record once its hash checks out and its active generation validates.
 * store_activation writes the journal before the record whenever some record already stands.
 * read_activation and resolve_active hold the target's lock around the recovered read.
 */
#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "files/cap_dir.hpp"
#include "install/cached_manifest.hpp"
#include "install/install_fs.hpp"
#include "install/io_err.hpp"
#include "install/store.hpp"

namespace launcher::install {

namespace {

// The refusal returned when the record file is absent but a journal exists; in that case nothing
// is restored.
constexpr std::string_view journal_beside_missing_record =
    "activation record missing with a recovery journal present; refusing to guess";

// Only NotFound counts as absence. Any other failure, such as PermissionDenied, is treated as a
// record that exists but cannot be read.
bool activation_absent(const files::IoError& error) {
  return error.kind() == files::IoErrorKind::NotFound;
}

}  // namespace

// A directory that fails to open for any reason other than absence is an error, and a parsed
// record is returned as it is. Unparseable bytes, or a read that fails other than by absence, go
// to recover_activation. A missing directory or file falls through to the journal: with no journal
// the result is the empty record, and with one it is the refusal.
std::expected<ActivationRecord, CoreError> InstallStore::load_activation_recovered(
    std::string_view game, std::string_view channel) const {
  auto dir = open_game_cap(game, channel);
  if (!dir && !activation_absent(dir.error())) {
    return std::unexpected(io_err("activation record refused", dir.error()));
  }
  if (dir) {
    auto bytes = fs().read_doc(*dir, activation_file_name);
    if (bytes) {
      auto record = parse_activation_record(*bytes);
      if (record) return std::move(*record);
      return recover_activation(game, channel);
    }
    if (!activation_absent(bytes.error())) return recover_activation(game, channel);
  }
  auto journal = load_journal(game, channel);
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return ActivationRecord{};
  return std::unexpected(CoreError::io(std::string(journal_beside_missing_record)));
}

// The journal is committed before the record, so if the second commit fails, the journal already
// describes the record it was meant to replace. A target with no record gets no journal.
std::expected<void, CoreError> InstallStore::store_activation(std::string_view game,
                                                              std::string_view channel,
                                                              const ActivationRecord& record,
                                                              std::string_view label) const {
  auto dir = open_or_create_game_cap(game, channel);
  if (!dir) return std::unexpected(io_err("record dir open failed", dir.error()));
  // Only whether a record stands there matters: anything but absence is journalled.
  auto existing = fs().read_doc(*dir, activation_file_name);
  const bool journal_needed = existing || !activation_absent(existing.error());
  // This read goes through recovery, so a damaged record is first restored from the journal and
  // then becomes the new journal's old record. An absent record next to a journal makes this call
  // fail, and nothing is written.
  auto current = load_activation_recovered(game, channel);
  if (!current) return std::unexpected(current.error());
  if (journal_needed) {
    const auto journal = make_activation_journal(std::string(label), *current, record);
    if (auto put =
            commit_doc(*dir, activation_journal_file_name, encode_activation_journal(journal));
        !put) {
      return put;
    }
  }
  return commit_doc(*dir, activation_file_name, encode_activation_record(record));
}

// There is no recovery here: a missing directory or file gives the empty record, and unparseable
// bytes give an error naming game/channel along with the reader's message.
std::expected<ActivationRecord, CoreError> InstallStore::load_activation(
    std::string_view game, std::string_view channel) const {
  auto dir = open_game_cap(game, channel);
  if (!dir) {
    if (activation_absent(dir.error())) return ActivationRecord{};
    return std::unexpected(io_err("activation record refused", dir.error()));
  }
  auto bytes = fs().read_doc(*dir, activation_file_name);
  if (!bytes) {
    if (activation_absent(bytes.error())) return ActivationRecord{};
    return std::unexpected(io_err("activation record read failed", bytes.error()));
  }
  auto record = parse_activation_record(*bytes);
  if (!record) {
    return std::unexpected(CoreError::io(
        fmt::format("activation record corrupt for {}/{}: {}", game, channel, record.error())));
  }
  return std::move(*record);
}

// An absent directory or journal file gives an empty optional rather than an error; a failed read
// or a corrupt journal is an error.
std::expected<std::optional<ActivationJournal>, CoreError> InstallStore::load_journal(
    std::string_view game, std::string_view channel) const {
  auto dir = open_game_cap(game, channel);
  if (!dir) {
    if (activation_absent(dir.error())) return std::nullopt;
    return std::unexpected(io_err("recovery journal refused", dir.error()));
  }
  auto bytes = fs().read_doc(*dir, activation_journal_file_name);
  if (!bytes) {
    if (activation_absent(bytes.error())) return std::nullopt;
    return std::unexpected(io_err("recovery journal read failed", bytes.error()));
  }
  auto journal = parse_activation_journal(*bytes);
  if (!journal) {
    return std::unexpected(CoreError::io("recovery journal corrupt: " + journal.error()));
  }
  return std::move(*journal);
}

// Refuses when there is no journal or when the journal fails its schema or hash check. If the old
// record named an active generation, that generation must still open validated, or its error is
// returned and nothing is written. The final strict read-back returns what now stands on disk.
std::expected<ActivationRecord, CoreError> InstallStore::recover_activation(
    std::string_view game, std::string_view channel) const {
  auto journal = load_journal(game, channel);
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) {
    return std::unexpected(CoreError::io("activation record unreadable and no recovery journal"));
  }
  if (!journal_valid(**journal)) {
    return std::unexpected(CoreError::io("recovery journal fails integrity; refusing to guess"));
  }
  const ActivationRecord& old = (*journal)->old_record;
  if (old.active) {
    if (auto valid = open_validated_generation(game, channel, *old.active); !valid) {
      return std::unexpected(valid.error());
    }
  }
  auto dir = open_or_create_game_cap(game, channel);
  if (!dir) return std::unexpected(io_err("record dir open failed", dir.error()));
  if (auto put = commit_doc(*dir, activation_file_name, encode_activation_record(old)); !put) {
    return std::unexpected(put.error());
  }
  return load_activation(game, channel);
}

std::expected<ActivationRecord, CoreError> InstallStore::read_activation(
    std::string_view game, std::string_view channel) const {
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  const auto target_lock = lock_for(game, channel);
  std::lock_guard held(*target_lock);
  return load_activation_recovered(game, channel);
}

std::expected<std::optional<GenerationRef>, CoreError> InstallStore::active_ref(
    std::string_view game, std::string_view channel) const {
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  auto record = load_activation_recovered(game, channel);
  if (!record) return std::unexpected(record.error());
  return std::move(record->active);
}

// Under the target lock, having no active generation is a not_found error. Otherwise the
// generation is opened validated and its label is made absolute, with a relative label resolved
// against the process's current directory at this moment.
std::expected<ResolvedVersion, CoreError> InstallStore::resolve_active(
    std::string_view game, std::string_view channel) const {
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  const auto target_lock = lock_for(game, channel);
  std::lock_guard held(*target_lock);
  auto record = load_activation_recovered(game, channel);
  if (!record) return std::unexpected(record.error());
  if (!record->active) {
    return std::unexpected(
        CoreError::not_found("installed-generation", fmt::format("{}/{}", game, channel)));
  }
  auto dir = open_validated_generation(game, channel, *record->active);
  if (!dir) return std::unexpected(dir.error());
  if (dir->label().empty()) {
    return std::unexpected(io_err("generation path resolve failed", "empty generation path"));
  }
  std::error_code ec;
  auto path = std::filesystem::absolute(dir->label(), ec);
  if (ec) return std::unexpected(io_err("generation path resolve failed", ec.message()));
  return ResolvedVersion{std::string(game), std::string(channel), record->active->digest,
                         std::move(path), record->active->generation};
}

// The cached manifest is tried first, and the developer manifest only when that lookup fails or
// finds nothing. If neither gives a manifest, the entry keeps no release sequence and no error is
// reported.
InstalledGeneration InstallStore::resolve_target_seq(std::string_view game,
                                                     std::string_view channel,
                                                     const GenerationRef& ref) const {
  InstalledGeneration entry{std::nullopt, ref.digest, ref.generation};
  // A lookup that fails counts as an absent entry: the sequence is only shown.
  if (auto cached = load_cached_manifest_in(game, channel, ref.digest, /*developer=*/false);
      cached && *cached) {
    entry.release_sequence = (*cached)->manifest.release_sequence;
  } else if (auto dev = load_dev_manifest_integrity(game, channel, ref.digest); dev && *dev) {
    entry.release_sequence = (*dev)->release_sequence;
  }
  return entry;
}

}  // namespace launcher::install
