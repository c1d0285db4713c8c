// The recovery metadata, "self-update-recovery.json" in the data root: a second record of what the
// staging step prepared (operation, channel, versions, identities, generation directories, payload
// digest and pointer path), read by start-up recovery only when the journal cannot be read. Also
// the removal of an operation's per-operation files. Synchronous; the owner of the data root is
// the only writer. Any thread.
//
// Stable: the file names, the keys in writing order and the error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "error.hpp"
#include "selfupdate/layout.hpp"

namespace launcher::selfupdate {

inline constexpr std::string_view recovery_metadata_file_name = "self-update-recovery.json";

struct RecoveryMetadata {
  std::uint32_t schema = 1;
  std::string operation_id;
  std::string channel;
  std::string source_version;
  std::string target_version;
  std::string artifact_digest;
  std::string source_build_identity;
  std::string target_build_identity;
  std::string source_generation_path;
  std::string target_generation_path;
  std::string active_pointer_path;
  std::uint64_t created_at = 0;

  // The first broken rule as `InvalidArgument` "apply_self_update".
  std::expected<void, CoreError> validate_shape() const;

  friend bool operator==(const RecoveryMetadata&, const RecoveryMetadata&) = default;
};

std::expected<void, CoreError> write_recovery_metadata(const SelfUpdateLayout& layout,
                                                       const RecoveryMetadata& metadata);
// None when there is no document; a document that does not parse is "recovery metadata is
// malformed".
std::expected<std::optional<RecoveryMetadata>, CoreError> read_recovery_metadata(
    const SelfUpdateLayout& layout);

// Removes the operation's three gate files ("handoff", "restart", "finalize") and its supervision
// export; a missing file counts as removed; every file is tried and the first failure returned.
std::expected<void, CoreError> cleanup_operation_sidecars(const SelfUpdateLayout& layout,
                                                          std::string_view operation_id);

}  // namespace launcher::selfupdate

namespace launcher::codec {

template <>
struct RecordTraits<selfupdate::RecoveryMetadata> {
  using R = selfupdate::RecoveryMetadata;
  static constexpr std::string_view name = "RecoveryMetadata";
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("operation_id", &R::operation_id),
      field("channel", &R::channel),
      field("source_version", &R::source_version),
      field("target_version", &R::target_version),
      field("artifact_digest", &R::artifact_digest),
      field("source_build_identity", &R::source_build_identity),
      field("target_build_identity", &R::target_build_identity),
      field("source_generation_path", &R::source_generation_path),
      field("target_generation_path", &R::target_generation_path),
      field("active_pointer_path", &R::active_pointer_path),
      field("created_at", &R::created_at),
  };
};

}  // namespace launcher::codec

LAUNCHER_CODEC_EXTERN(launcher::selfupdate::RecoveryMetadata);
