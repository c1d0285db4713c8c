// The activation journal: the daemon's durable list of activations, "activation-journal.json" in
// the data root. A committed activation is final; a pending one was begun and never committed and
// keeps the daemon behind a recovery barrier until a person disposes of it. The daemon commits
// one kind itself: "reconciled:{instance id}" for each surviving game it adopts at start-up.
//
// The journal's lists live in the owner state (`committed_activations`, `pending_activations`),
// and `journal_frozen` marks a document the daemon does not understand: it is never rewritten,
// and a recovery barrier says why. Below the state's operations lies the document layer: reading
// and judging the file, encoding it, and the durable replacement that the barrier document shares.
// Used during the start-up reconciliation only, before the owner state is shared; one thread.
//
// Stable: the file name, the document's keys and status names, the temporary and preserved-copy
// names, and the barrier texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "error.hpp"

namespace launcher::owner {

class OwnerState;

// Reads the journal into the state's lists. A missing file changes nothing; an unreadable one
// raises "journal-unreadable: {}"; one that is not JSON raises "journal-corrupt: moved aside, human
// disposition required", persists the barriers (failing with that error, the journal left in
// place) and is moved aside; a document that fails its checks freezes the journal. Each pending
// id raises "pending-activation: {id}".
std::expected<void, CoreError> load_journal(OwnerState& state,
                                            const std::filesystem::path& data_root);
// Marks the journal preserved and raises `reason` as a barrier.
void freeze_journal(OwnerState& state, const std::string& reason);
// Writes the state's lists durably, unless the journal is frozen (then the disk is not touched).
std::expected<void, CoreError> persist_journal(const OwnerState& state,
                                               const std::filesystem::path& data_root);

inline constexpr std::string_view activation_journal_file_name = "activation-journal.json";
// A journal that was not JSON is kept as "{prefix}{unix nanoseconds}" beside it.
inline constexpr std::string_view corrupt_journal_prefix = "activation-journal.json.corrupt.";
inline constexpr std::string_view corrupt_journal_barrier =
    "journal-corrupt: moved aside, human disposition required";

enum class JournalStatus : std::uint8_t { committed, pending };

struct JournalRecord {
  std::string id;
  JournalStatus status = JournalStatus::committed;
  friend bool operator==(const JournalRecord&, const JournalRecord&) = default;
};

struct JournalDoc {
  std::uint32_t schema = 1;
  std::vector<JournalRecord> activations;  // committed entries first, then pending ones
};

// What the journal file holds, judged.
struct JournalReading {
  enum class Kind : std::uint8_t {
    absent,      // no file: nothing to apply
    unreadable,  // `detail`: the read error's text; the file is left alone, not frozen
    corrupt,     // not JSON: to be moved aside
    frozen,      // `detail`: the barrier text naming the defect; never rewritten
    entries,     // `entries`, in document order (the older array form: all committed)
  };
  Kind kind = Kind::absent;
  std::string detail;
  std::vector<JournalRecord> entries;
};

JournalReading read_journal_document(const std::filesystem::path& data_root);
// The judgement of the journal's text (never `absent` or `unreadable`).
JournalReading judge_journal_text(std::string_view text);

// The document for the given lists: each committed id, then each pending id not already listed,
// pretty-printed with a two-space indent and no trailing newline.
std::string encode_journal(const std::vector<std::string>& committed,
                           const std::vector<std::string>& pending);

// Replaces "activation-journal.json" with `bytes` durably. `Io` "journal write failed: {}"
// (creating, writing or flushing the temporary), "journal replace failed: {}" or
// "journal dir sync failed: {}".
std::expected<void, CoreError> write_journal_document(const std::filesystem::path& data_root,
                                                      std::string_view bytes);

// Renames the journal to "activation-journal.json.corrupt.{unix nanoseconds}" and gives the new
// path; an error when the rename fails.
std::expected<std::filesystem::path, CoreError> move_corrupt_journal_aside(
    const std::filesystem::path& data_root);

// The durable replacement of one document in the data root, shared with the barrier document:
// stages "{name}.tmp.{uuid}", renames it over `name` and flushes the data root. Failures are
// `Io` "journal write failed: {}", "{replace_failure}: {}" and "journal dir sync failed: {}".
std::expected<void, CoreError> replace_document_durably(const std::filesystem::path& data_root,
                                                        std::string_view name,
                                                        std::string_view bytes,
                                                        std::string_view replace_failure);

}  // namespace launcher::owner

namespace launcher::codec {

template <>
struct EnumTraits<owner::JournalStatus> {
  static constexpr std::array<std::string_view, 2> names = {"committed", "pending"};
};

template <>
struct RecordTraits<owner::JournalRecord> {
  using R = owner::JournalRecord;
  static constexpr std::string_view name = "JournalRecord";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("status", &R::status).defaults([] { return owner::JournalStatus::committed; }),
  };
};

template <>
struct RecordTraits<owner::JournalDoc> {
  using R = owner::JournalDoc;
  static constexpr std::string_view name = "JournalDoc";
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("activations", &R::activations),
  };
};

}  // namespace launcher::codec
