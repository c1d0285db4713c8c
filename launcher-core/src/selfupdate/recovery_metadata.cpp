/*
 * Stores and loads the recovery metadata document in the data root, and deletes the per-operation
 * sidecar files of one operation. Both writing and reading run validate_shape, so a document that
 * breaks a shape rule is neither stored nor handed back. A missing document reads as no record
 * rather than as an error.
 */
#include "selfupdate/recovery_metadata.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "selfupdate/build_identity.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/durable_commit.hpp"
#include "selfupdate/journal.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::selfupdate::RecoveryMetadata);

namespace launcher::selfupdate {
namespace fs = std::filesystem;

// Checks run in a fixed order and the first broken one is reported: schema, then operation and
// channel, then the three digest fields, then the five text fields. created_at is never checked,
// so zero passes.
std::expected<void, CoreError> RecoveryMetadata::validate_shape() const {
  auto fail = [](std::string message) { return std::unexpected(invalid_arg(std::move(message))); };
  if (schema != 1) {
    return fail(fmt::format("recovery metadata schema must be {}, got {}", 1, schema));
  }
  if (operation_id.empty() || channel.empty()) {
    return fail("recovery metadata operation/channel must not be empty");
  }
  if (auto key = first_non_digest({{"artifact_digest", &artifact_digest},
                                   {"source_build_identity", &source_build_identity},
                                   {"target_build_identity", &target_build_identity}})) {
    return fail(fmt::format("recovery metadata {} is not a digest", *key));
  }
  if (auto key = first_empty({{"source_version", &source_version},
                              {"target_version", &target_version},
                              {"source_generation_path", &source_generation_path},
                              {"target_generation_path", &target_generation_path},
                              {"active_pointer_path", &active_pointer_path}})) {
    return fail(fmt::format("recovery metadata {} must not be empty", *key));
  }
  return {};
}

std::expected<void, CoreError> write_recovery_metadata(const SelfUpdateLayout& layout,
                                                       const RecoveryMetadata& metadata) {
  // An invalid record returns its shape error before commit_document_bytes is called, so nothing
  // is written for it.
  if (auto valid = metadata.validate_shape(); !valid) return valid;
  return commit_document_bytes(layout.data_root / recovery_metadata_file_name,
                               codec::to_text(metadata));
}

std::expected<std::optional<RecoveryMetadata>, CoreError> read_recovery_metadata(
    const SelfUpdateLayout& layout) {
  const fs::path path = layout.data_root / recovery_metadata_file_name;
  auto bytes = read_self_update_document(path);
  if (!bytes) {
    // Only a missing file means no record; any other read failure is an I/O error that names the
    // path.
    if (bytes.error().kind() == files::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(CoreError::io(fmt::format("recovery metadata read failed at {}: {}",
                                                     path.string(), bytes.error().text())));
  }
  auto metadata = codec::from_text<RecoveryMetadata>(*bytes);
  if (!metadata) return std::unexpected(invalid_arg("recovery metadata is malformed"));
  // A document that parses but breaks a shape rule returns that rule's error, not the malformed
  // text.
  if (auto valid = metadata->validate_shape(); !valid) return std::unexpected(valid.error());
  return std::optional<RecoveryMetadata>(std::move(*metadata));
}

std::expected<void, CoreError> cleanup_operation_sidecars(const SelfUpdateLayout& layout,
                                                          std::string_view operation_id) {
  const fs::path sidecars[] = {
      layout.data_root / fmt::format("self-update-gate.{}.handoff.json", operation_id),
      layout.data_root / fmt::format("self-update-gate.{}.restart.json", operation_id),
      layout.data_root / fmt::format("self-update-gate.{}.finalize.json", operation_id),
      layout.data_root / fmt::format("self-update-supervision.{}.json", operation_id),
  };
  std::expected<void, CoreError> first{};
  for (const auto& path : sidecars) {
    // The `first` test keeps only the earliest failure while the loop still unlinks every path.
    // For example, if the handoff gate fails with a permission error, the restart, finalize and
    // supervision files are still tried and the handoff error is returned.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && first) {
      first = std::unexpected(CoreError::io(fmt::format("operation sidecar remove failed at {}: {}",
                                                        path.string(), system_error_text(errno))));
    }
  }
  return first;
}

}  // namespace launcher::selfupdate
