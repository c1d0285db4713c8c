/*
 * Reads, judges and writes the recovery barrier document, and folds what it holds into the owner
 * state's barrier list. Loading runs read_recovery_status_document, then
 * judge_recovery_status_text, then judge, which yields one of four reading kinds.
 * load_recovery_status turns each kind into raised barriers, sets recovery_status_frozen for a
 * document it cannot interpret, and then adds a corrupt-journal barrier found by listing the data
 * root. Persisting writes the barrier list back through write_recovery_status_document unless the
 * state is frozen, so a frozen document stays on disk exactly as found.
 */
#include "owner/recovery_status.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "files/dir_stream.hpp"
#include "owner/activation_journal.hpp"
#include "owner/document_text.hpp"
#include "owner/state.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::owner {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A frozen reading carries its defect as the barrier text and an empty barrier list;
// load_recovery_status sets the frozen flag from the kind.
RecoveryStatusReading frozen(std::string barrier) {
  return RecoveryStatusReading{RecoveryStatusReading::Kind::frozen, std::move(barrier), {}};
}

RecoveryStatusReading judge(const Json& doc) {
  if (!doc.is_object()) {
    return frozen(
        "recovery-status-invalid: document is not a JSON object (preserved, human disposition "
        "required)");
  }
  // Unknown keys are checked before anything else, so {"schema":1,"barriers":[],"note":"x"} is
  // frozen with a barrier naming 'note'. The ordered document reports the first unknown key in
  // document order.
  for (const auto& [key, value] : doc.items()) {
    if (key != "schema" && key != "barriers") {
      return frozen(fmt::format(
          "recovery-status-unsupported: unknown field '{}' (preserved, human disposition "
          "required)",
          key));
    }
  }
  const auto schema = doc.find("schema");
  // A schema such as -1 or 1.0 fails is_number_unsigned and is reported as missing rather than
  // unsupported.
  if (schema == doc.end() || !schema->is_number_unsigned()) {
    return frozen(
        "recovery-status-invalid: missing required 'schema' field (preserved, human disposition "
        "required)");
  }
  // Only schema 1 passes; a schema of 2 gives "recovery-status-unsupported: schema 2 ...".
  if (const auto number = schema->get<std::uint64_t>(); number != 1) {
    return frozen(fmt::format(
        "recovery-status-unsupported: schema {} (preserved, human disposition required)", number));
  }
  const auto barriers = doc.find("barriers");
  if (barriers == doc.end() || !barriers->is_array()) {
    return frozen(
        "recovery-status-invalid: missing or mistyped required 'barriers' field (preserved, "
        "human disposition required)");
  }
  // An empty barriers array is a valid reading that raises nothing when loaded.
  RecoveryStatusReading reading{RecoveryStatusReading::Kind::barriers, {}, {}};
  std::size_t index = 0;
  // A single non-string element freezes the whole document. index counts elements, so ["a", 3]
  // names barriers[1].
  for (const auto& element : *barriers) {
    if (!element.is_string()) {
      return frozen(fmt::format(
          "recovery-status-invalid: barriers[{}] is not a string (preserved, human disposition "
          "required)",
          index));
    }
    reading.barriers.push_back(element.get<std::string>());
    ++index;
  }
  return reading;
}

}  // namespace

void raise_barrier(OwnerState& state, const std::string& text) {
  auto& barriers = state.recovery_barriers;
  // The linear search keeps the first-raised order and makes repeated raising of the same text a
  // no-op.
  if (std::find(barriers.begin(), barriers.end(), text) == barriers.end()) barriers.push_back(text);
}

void load_recovery_status(OwnerState& state, const fs::path& data_root) {
  auto reading = read_recovery_status_document(data_root);
  // absent raises nothing. unreadable raises its barrier without freezing, so a later persist may
  // overwrite the file.
  switch (reading.kind) {
    case RecoveryStatusReading::Kind::absent:
      break;
    case RecoveryStatusReading::Kind::unreadable:
      raise_barrier(state, reading.detail);
      break;
    case RecoveryStatusReading::Kind::frozen:
      state.recovery_status_frozen = true;
      raise_barrier(state, reading.detail);
      break;
    case RecoveryStatusReading::Kind::barriers:
      for (const auto& barrier : reading.barriers) raise_barrier(state, barrier);
      break;
  }
  // This runs after the document's barriers are in, so any persisted barrier starting with
  // "journal-corrupt" suppresses the directory scan, whichever file it names.
  const bool journal_corrupt_known = std::any_of(
      state.recovery_barriers.begin(), state.recovery_barriers.end(),
      [](const std::string& barrier) { return barrier.starts_with("journal-corrupt"); });
  if (journal_corrupt_known) return;
  if (auto evidence = corrupt_journal_evidence(data_root)) raise_barrier(state, *evidence);
}

std::expected<void, CoreError> persist_recovery_status(const OwnerState& state,
                                                       const fs::path& data_root) {
  // Returns success without touching the disk. Barriers raised in memory during this run are
  // therefore not written while frozen.
  if (state.recovery_status_frozen) {
    spdlog::info("Recovery status frozen: preserving unsupported on-disk document");
    return {};
  }
  return write_recovery_status_document(data_root, state.recovery_barriers);
}

RecoveryStatusReading read_recovery_status_document(const fs::path& data_root) {
  auto text = read_document_text(data_root / recovery_status_file_name);
  if (!text) {
    // NotFound maps to the default-constructed reading, whose kind is absent. Any other read error
    // becomes an unreadable barrier quoting the error.
    if (text.error().kind() == files::IoErrorKind::NotFound) return {};
    return RecoveryStatusReading{RecoveryStatusReading::Kind::unreadable,
                                 fmt::format("recovery-status-unreadable: {}", text.error().text()),
                                 {}};
  }
  return judge_recovery_status_text(*text);
}

RecoveryStatusReading judge_recovery_status_text(std::string_view text) {
  // Text that does not parse as JSON freezes, just like a well-formed document with the wrong
  // shape.
  auto doc = codec::from_text<Json>(text);
  if (!doc) {
    return frozen(fmt::format("recovery-status-corrupt: {} (preserved, human disposition required)",
                              doc.error().text()));
  }
  return judge(*doc);
}

std::optional<std::string> corrupt_journal_evidence(const fs::path& data_root) {
  // A root that cannot be opened reports no evidence rather than an error.
  files::DirStream dir(::opendir(data_root.c_str()));
  if (!dir) return std::nullopt;
  // readdir order is the filesystem's, so "first" means first returned, not first by name. Lossy
  // UTF-8 conversion lets names that are not valid UTF-8 still be matched and quoted.
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = text::utf8_lossy(entry->d_name);
    if (name.starts_with(corrupt_journal_prefix)) {
      return fmt::format("journal-corrupt: undispositioned evidence preserved ({})", name);
    }
  }
  return std::nullopt;
}

std::expected<void, CoreError> write_recovery_status_document(
    const fs::path& data_root, const std::vector<std::string>& barriers) {
  // With no barriers the document is deleted. ENOENT counts as success, so persisting an empty
  // list when no file exists does nothing.
  if (barriers.empty()) {
    const fs::path target = data_root / recovery_status_file_name;
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(CoreError::io(fmt::format("recovery status remove failed: {}",
                                                       files::IoError::last_os_error().text())));
    }
    return {};
  }
  // Schema 1 is written, the only value judge accepts on the next load.
  const RecoveryStatusDoc doc{1, barriers};
  return replace_document_durably(data_root, recovery_status_file_name, codec::to_pretty(doc),
                                  "recovery status replace failed");
}

}  // namespace launcher::owner
