/*
 * Loads, classifies and rewrites the activation journal in the data root, which lists activation
 * ids as committed or pending. read_journal_document reads the file and judge_journal_text parses
 * and classifies it. load_journal turns the reading into owner state and raises recovery barriers
 * for unreadable, corrupt, frozen and pending cases. persist_journal writes the state's lists back
 * through a staged temporary file, a replace and a directory flush, unless the journal is frozen,
 * in which case the file on disk is kept as it is.
 */
#include "owner/activation_journal.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "files/durable_file.hpp"
#include "owner/document_text.hpp"
#include "owner/recovery_status.hpp"
#include "owner/state.hpp"

namespace launcher::owner {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view temporary_suffix = ".tmp";

// A frozen reading carries the reason that later becomes the barrier text, and no entries.
JournalReading frozen(std::string reason) {
  return JournalReading{JournalReading::Kind::frozen, std::move(reason), {}};
}

// The older form: a plain array of committed ids.
bool is_array_of_strings(const Json& value) {
  if (!value.is_array()) return false;
  // An empty array passes this check, so [] reads as a journal with no activations.
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

// Checks run in this order: older array form, object, schema, activations, then each element. The
// first failure freezes the whole reading, so no entries are taken from a partly valid document.
JournalReading judge(const Json& doc) {
  if (is_array_of_strings(doc)) {
    JournalReading reading{JournalReading::Kind::entries, {}, {}};
    for (const auto& item : doc) {
      reading.entries.push_back({item.get<std::string>(), JournalStatus::committed});
    }
    return reading;
  }
  if (!doc.is_object()) return frozen("journal-schema-invalid: document is not a JSON object");
  const auto schema = doc.find("schema");
  // Only a non-negative integer parses as unsigned, so a negative or fractional schema is reported
  // as missing rather than unsupported.
  if (schema == doc.end() || !schema->is_number_unsigned()) {
    return frozen("journal-schema-invalid: missing required 'schema' field");
  }
  // Any other unsigned number, such as 2, freezes the reading with that number in the reason.
  if (const auto number = schema->get<std::uint64_t>(); number != 1) {
    return frozen(fmt::format(
        "journal-schema-unsupported: {} (preserved, human disposition required)", number));
  }
  const auto activations = doc.find("activations");
  if (activations == doc.end() || !activations->is_array()) {
    return frozen("journal-schema-invalid: missing required 'activations' field");
  }
  JournalReading reading{JournalReading::Kind::entries, {}, {}};
  // index counts only accepted elements and appears only in the missing-id message. Because any
  // failure returns at once, it equals the element's position.
  std::size_t index = 0;
  for (const auto& element : *activations) {
    const auto id = element.is_object() ? element.find("id") : element.end();
    if (!element.is_object() || id == element.end() || !id->is_string()) {
      return frozen(
          fmt::format("journal-schema-invalid: activation[{}] missing required 'id'", index));
    }
    const auto& id_text = id->get_ref<const std::string&>();
    // A missing status means committed, matching the older array form.
    JournalStatus status = JournalStatus::committed;
    if (const auto found = element.find("status"); found != element.end()) {
      if (!found->is_string()) {
        return frozen(
            fmt::format("journal-schema-invalid: activation '{}' has non-string status {}", id_text,
                        codec::to_text(*found)));
      }
      const auto& name = found->get_ref<const std::string&>();
      if (name == "committed") {
        status = JournalStatus::committed;
      } else if (name == "pending") {
        status = JournalStatus::pending;
      } else {
        return frozen(fmt::format("journal-schema-invalid: activation '{}' has unknown status '{}'",
                                  id_text, name));
      }
    }
    // Duplicate ids are kept here; load_journal drops them when filling the state.
    reading.entries.push_back({id_text, status});
    ++index;
  }
  return reading;
}

// Unix time in nanoseconds, 0 when the clock reads before the epoch.
std::uint64_t unix_nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// A linear search keeps the first occurrence and the list's order.
void append_unique(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace

std::expected<void, CoreError> load_journal(OwnerState& state, const fs::path& data_root) {
  auto reading = read_journal_document(data_root);
  // Only an absent journal leaves the state untouched. Every other failure raises a barrier but
  // still returns success, except when saving the recovery status fails.
  switch (reading.kind) {
    case JournalReading::Kind::absent:
      return {};
    // An unreadable file is neither moved nor persisted over, so a later load can try to read it
    // again.
    case JournalReading::Kind::unreadable:
      raise_barrier(state, fmt::format("journal-unreadable: {}", reading.detail));
      return {};
    case JournalReading::Kind::corrupt: {
      raise_barrier(state, std::string(corrupt_journal_barrier));
      // The recovery status is saved before the file is moved. If saving fails, the error is
      // returned and the corrupt journal stays where it is.
      if (auto persisted = persist_recovery_status(state, data_root); !persisted) {
        return persisted;
      }
      // A failed move is not reported; only a successful one is logged.
      if (auto moved = move_corrupt_journal_aside(data_root)) {
        spdlog::info("Quarantined corrupt journal to {}", moved->string());
      }
      return {};
    }
    case JournalReading::Kind::frozen:
      freeze_journal(state, reading.detail);
      return {};
    case JournalReading::Kind::entries:
      break;
  }
  // An id listed both as committed and as pending ends up in both lists. Each pending id raises
  // its own barrier.
  for (const auto& entry : reading.entries) {
    if (entry.status == JournalStatus::committed) {
      append_unique(state.committed_activations, entry.id);
    } else {
      append_unique(state.pending_activations, entry.id);
      raise_barrier(state, fmt::format("pending-activation: {}", entry.id));
    }
  }
  return {};
}

void freeze_journal(OwnerState& state, const std::string& reason) {
  // This flag is what makes persist_journal skip its write.
  state.journal_frozen = true;
  raise_barrier(state, reason);
}

std::expected<void, CoreError> persist_journal(const OwnerState& state, const fs::path& data_root) {
  // A frozen journal reports success without writing, so the document on disk stays as it was.
  if (state.journal_frozen) {
    spdlog::info("Journal frozen: preserving unsupported on-disk document");
    return {};
  }
  return write_journal_document(
      data_root, encode_journal(state.committed_activations, state.pending_activations));
}

JournalReading read_journal_document(const fs::path& data_root) {
  auto text = read_document_text(data_root / activation_journal_file_name);
  if (!text) {
    if (text.error().kind() == files::IoErrorKind::NotFound) return {};
    return JournalReading{JournalReading::Kind::unreadable, text.error().text(), {}};
  }
  return judge_journal_text(*text);
}

JournalReading judge_journal_text(std::string_view text) {
  auto doc = codec::from_text<Json>(text);
  if (!doc) return JournalReading{JournalReading::Kind::corrupt, doc.error().text(), {}};
  return judge(*doc);
}

std::string encode_journal(const std::vector<std::string>& committed,
                           const std::vector<std::string>& pending) {
  JournalDoc doc;
  for (const auto& id : committed) doc.activations.push_back({id, JournalStatus::committed});
  // Committed ids are written first. A pending id that is already listed is dropped, so committed
  // wins: committed [a] with pending [a, b] gives a committed and b pending.
  for (const auto& id : pending) {
    const bool listed = std::any_of(doc.activations.begin(), doc.activations.end(),
                                    [&](const JournalRecord& record) { return record.id == id; });
    if (!listed) doc.activations.push_back({id, JournalStatus::pending});
  }
  return codec::to_pretty(doc);
}

std::expected<void, CoreError> replace_document_durably(const fs::path& data_root,
                                                        std::string_view name,
                                                        std::string_view bytes,
                                                        std::string_view replace_failure) {
  // The temporary file is named after the document with .tmp appended, in the data root itself.
  auto temporary =
      files::stage_temporary(data_root, std::string(name) + std::string(temporary_suffix), bytes);
  if (!temporary) {
    return std::unexpected(
        CoreError::io(fmt::format("journal write failed: {}", failure_text(temporary.error()))));
  }
  // replace_failure is used only as the prefix of this step's error. The staging and flush
  // failures use fixed journal messages.
  if (auto replaced = files::replace_with(*temporary, data_root / name); !replaced) {
    return std::unexpected(
        CoreError::io(fmt::format("{}: {}", replace_failure, failure_text(replaced.error()))));
  }
  // The directory flush records the replace. A failure here reports an error even though the
  // document has already been replaced.
  if (auto flushed = files::flush_directory(data_root); !flushed) {
    return std::unexpected(
        CoreError::io(fmt::format("journal dir sync failed: {}", failure_text(flushed.error()))));
  }
  return {};
}

std::expected<void, CoreError> write_journal_document(const fs::path& data_root,
                                                      std::string_view bytes) {
  return replace_document_durably(data_root, activation_journal_file_name, bytes,
                                  "journal replace failed");
}

std::expected<fs::path, CoreError> move_corrupt_journal_aside(const fs::path& data_root) {
  const fs::path from = data_root / activation_journal_file_name;
  // The aside name is the corrupt prefix followed by the current Unix time in nanoseconds, so
  // successive quarantines get different names as long as the clock advances.
  const fs::path to = data_root / fmt::format("{}{}", corrupt_journal_prefix, unix_nanos_now());
  // The errno from the failed rename becomes the error. A journal that is already gone also fails
  // here.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(CoreError::from_errno(errno));
  }
  return to;
}

}  // namespace launcher::owner
