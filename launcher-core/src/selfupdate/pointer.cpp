/*
 * Reads, checks and commits the generation pointer document under the data root. `read_pointer`
 * maps a missing file to none, other read failures to `Io`, and parse or rule failures to
 * `InvalidArgument`. `write_pointer_phases` sends each phase through `commit_pointer`, which
 * validates before any byte is written, so a pointer that breaks `validate` never reaches disk.
 */
#include "selfupdate/pointer.hpp"

#include <fmt/format.h>

#include "selfupdate/build_identity.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/durable_commit.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::selfupdate::GenerationPointer);

namespace launcher::selfupdate {
namespace {

// Every rule fault raised in this file carries this command name, including faults raised while
// writing.
constexpr std::string_view pointer_command = "self_update_check";

CoreError pointer_fault(std::string message) {
  return CoreError::invalid_argument(std::string(pointer_command), std::move(message));
}

std::expected<GenerationPointer, CoreError> commit_pointer(const SelfUpdateLayout& layout,
                                                           GenerationPointer pointer) {
  // Validation comes first, so a rejected pointer leaves the existing document untouched; on
  // success the caller gets back exactly the pointer committed.
  if (auto valid = pointer.validate(); !valid) return std::unexpected(valid.error());
  if (auto committed =
          commit_document_bytes(layout.data_root / pointer_file_name, codec::to_text(pointer));
      !committed) {
    return std::unexpected(committed.error());
  }
  return pointer;
}

}  // namespace

std::expected<void, CoreError> GenerationPointer::validate() const {
  if (schema != 1) {
    return std::unexpected(
        pointer_fault(fmt::format("generation pointer schema must be {}, got {}", 1, schema)));
  }
  // Slots are checked in order, active first, and the first failure is returned, so a pointer bad
  // in both slots reports only "active".
  for (const auto& [slot_name, slot] :
       {std::pair<std::string_view, const GenerationSlot*>{"active", &active},
        std::pair<std::string_view, const GenerationSlot*>{"last_known_good", &last_known_good}}) {
    if (slot->generation_path.empty()) {
      return std::unexpected(
          pointer_fault(fmt::format("generation pointer {} path must not be empty", slot_name)));
    }
    if (!is_lower_hex_digest(slot->build_identity)) {
      return std::unexpected(
          pointer_fault(fmt::format("generation pointer {} identity is not a digest", slot_name)));
    }
  }
  return {};
}

std::expected<std::optional<GenerationPointer>, CoreError> read_pointer(
    const SelfUpdateLayout& layout) {
  const auto path = layout.data_root / pointer_file_name;
  auto bytes = read_self_update_document(path);
  if (!bytes) {
    // Only a missing file means no pointer; any other read failure is an error that carries the
    // path.
    if (bytes.error().kind() == files::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(CoreError::io(fmt::format("generation pointer read failed at {}: {}",
                                                     path.string(), bytes.error().text())));
  }
  auto pointer = codec::from_text<GenerationPointer>(*bytes);
  if (!pointer) {
    return std::unexpected(
        pointer_fault("generation pointer is malformed; installer repair is required"));
  }
  if (auto valid = pointer->validate(); !valid) return std::unexpected(valid.error());
  return std::optional<GenerationPointer>(std::move(*pointer));
}

std::expected<GenerationPointer, CoreError> write_pointer_phases(
    const SelfUpdateLayout& layout, const GenerationSlot& known_good,
    const std::optional<GenerationSlot>& next_active) {
  // Phase one alone makes the document name the known-good generation in both slots; for example,
  // known_good G1 and next_active G2 commit {G1,G1} then {G2,G1}, and if the second commit fails
  // its error is returned with {G1,G1} left on disk.
  auto first = commit_pointer(layout, GenerationPointer{1, known_good, known_good});
  if (!first || !next_active) return first;
  return commit_pointer(layout, GenerationPointer{1, *next_active, known_good});
}

}  // namespace launcher::selfupdate
