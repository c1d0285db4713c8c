// The recovery barrier document, "recovery-required.json" in the data root: the barriers that
// keep the daemon from trusting its own durable state, persisted so that each comes back at every
// start until a person edits or removes the document. Absent while no barrier is up.
//
// While any barrier is up the daemon grants no profile lease, lets no Java runtime be torn down,
// skips its start-up sweeps and shows the barriers in every snapshot. Barriers are raised only
// during the start-up reconciliation and never lowered. They live in the owner state
// (`recovery_barriers`); `recovery_status_frozen` marks a document the daemon does not understand,
// which is never rewritten or removed. Below the state's operations lies the document layer.
// Used during the start-up reconciliation only, before the owner state is shared; one thread.
//
// Stable: the file name, the document's keys and the barrier texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "error.hpp"

namespace launcher::owner {

class OwnerState;

// Appends `text` unless an identical barrier is already up.
void raise_barrier(OwnerState& state, const std::string& text);
// Raises the persisted barriers (or the barrier naming the document's defect, freezing it), then
// the barrier naming a preserved corrupt journal unless one starting with "journal-corrupt" is up.
// Never fails.
void load_recovery_status(OwnerState& state, const std::filesystem::path& data_root);
// Writes the barriers durably, or removes the document when none is up; unless frozen (then the
// disk is not touched).
std::expected<void, CoreError> persist_recovery_status(const OwnerState& state,
                                                       const std::filesystem::path& data_root);

inline constexpr std::string_view recovery_status_file_name = "recovery-required.json";

struct RecoveryStatusDoc {
  std::uint32_t schema = 1;
  std::vector<std::string> barriers;  // in the order they were raised
};

// What the barrier document holds, judged.
struct RecoveryStatusReading {
  enum class Kind : std::uint8_t {
    absent,      // no file
    unreadable,  // `detail`: the barrier "recovery-status-unreadable: {}"; not frozen
    frozen,      // `detail`: the barrier naming the defect; never rewritten
    barriers,    // `barriers`, in document order
  };
  Kind kind = Kind::absent;
  std::string detail;
  std::vector<std::string> barriers;
};

RecoveryStatusReading read_recovery_status_document(const std::filesystem::path& data_root);
// The judgement of the document's text (never `absent` or `unreadable`).
RecoveryStatusReading judge_recovery_status_text(std::string_view text);

// The barrier naming the first preserved corrupt journal copy found in the data root,
// "journal-corrupt: undispositioned evidence preserved ({file name})"; none when there is none or
// the root cannot be listed.
std::optional<std::string> corrupt_journal_evidence(const std::filesystem::path& data_root);

// With barriers: replaces the document durably (`Io` "journal write failed: {}", "recovery status
// replace failed: {}" or "journal dir sync failed: {}"). Without: removes it, a missing file
// being success (`Io` "recovery status remove failed: {}"); the directory is not flushed then.
std::expected<void, CoreError> write_recovery_status_document(
    const std::filesystem::path& data_root, const std::vector<std::string>& barriers);

}  // namespace launcher::owner

namespace launcher::codec {

template <>
struct RecordTraits<owner::RecoveryStatusDoc> {
  using R = owner::RecoveryStatusDoc;
  static constexpr std::string_view name = "RecoveryStatusDoc";
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("barriers", &R::barriers),
  };
};

}  // namespace launcher::codec
