// The migration receipt: "migration-receipt.json" in the receipt directory (the daemon's data
// root), one entry per game and channel saying which manifest the latest attempt worked towards,
// what it adopted, staged, fetched and missed, how the settings import went, which generation it
// committed and whether the migration finished.
//
// A damaged document (one longer than `receipt_size_limit` included), a missing one and a missing
// directory all read as the empty receipt (the damaged file stays until the next recording
// replaces it); a receipt that cannot be opened or read fails. Every recording rewrites the whole
// file: a temporary sibling, flushed, renamed over it, the directory flushed. Recordings of this
// process are serialized by one process-wide mutex over their load, insert and store, so two at
// once keep both entries. The receipt directory is touched only through held directories. Any
// thread.
//
// Stable: the written form (compact JSON, members in the orders below, entries by key) is on disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/migration_files.hpp"
#include "api/migration_settings.hpp"
#include "codec/codec.hpp"
#include "error.hpp"
#include "files/cap_dir.hpp"
#include "migration/sources.hpp"

namespace launcher::migration {

inline constexpr std::string_view receipt_file_name = "migration-receipt.json";
inline constexpr std::uint32_t receipt_schema = 1;
// The most of the file that is read; a longer one reads as damaged, unread. It stands above the
// largest receipt written here: 4 entries (two games, two channels) of at most 4,096 artifacts each
// (a manifest of at most 256 KiB spends 64 digest bytes on each), every artifact in one adopted
// file, one staged copy and one fetched name (39,199 bytes with a 512-byte name, a source of a
// 4,096-byte path, "/" and a 1,024-byte legacy path, each path byte escaped to six at worst), and
// per entry an export's profile of at most 16 MiB: 709,543,749 bytes in all.
inline constexpr std::uint64_t receipt_size_limit = std::uint64_t{1} << 30;

// One staged copy of legacy bytes.
struct StagedCopy {
  std::string artifact;  // the manifest artifact the copy stands for
  std::string sha256;
  std::uint64_t size = 0;
  std::string rel;         // relative to the target's staging directory
  std::string source_rel;  // the legacy file it was copied from, relative to the source root
  friend bool operator==(const StagedCopy&, const StagedCopy&) = default;
};

struct MigrationReceiptEntry {
  std::string source_home;  // the target's source path, invalid UTF-8 as U+FFFD
  std::string label;
  std::string source_kind;  // "client-data" or "installed-launcher"
  std::string manifest_digest;
  std::uint64_t release_sequence = 0;
  std::optional<std::uint64_t> destination_generation;
  std::vector<api::AdoptedFile> adopted;
  std::vector<StagedCopy> staged;
  std::vector<std::string> fetched;
  std::vector<api::MissingFile> missing;
  std::optional<api::MigrationSettingsStep> settings;
  std::uint32_t export_schema = 1;
  bool completed = false;
  std::uint64_t updated_at = 0;
  friend bool operator==(const MigrationReceiptEntry&, const MigrationReceiptEntry&) = default;
};

struct MigrationReceiptFile {
  std::uint32_t schema = receipt_schema;
  std::map<std::string, MigrationReceiptEntry> entries;  // keyed "{game}/{channel}"
  friend bool operator==(const MigrationReceiptFile&, const MigrationReceiptFile&) = default;
};

std::string receipt_entry_key(std::string_view game, std::string_view channel);

// The receipt directory, held; none only without `create` when nothing stands at the path.
// `Io` "refusing linked migration receipt directory at {path}" for anything but a directory,
// "migration receipt directory unreadable: {}", "... refused: {}", "... rebound: {}".
std::expected<std::optional<files::CapDir>, CoreError> open_receipt_dir(
    const std::filesystem::path& dir, bool create);

// Reads a document under the reading rules; none when it is damaged or its schema is not 1.
// Also the fuzzing entry.
std::optional<MigrationReceiptFile> parse_receipt(std::string_view bytes);

// The receipt, the empty one when there is none or it is damaged (with a warning); `Io`
// "migration receipt unreadable: {}" when the file cannot be opened (a link, a directory, a
// hard-linked file) or read, or is larger than 64 MiB. Creates nothing.
std::expected<MigrationReceiptFile, CoreError> load_receipt(const std::filesystem::path& dir);

// Replaces the file with `receipt`, creating the directory and its missing parents. Failures
// leave the previous file as it was (but when only the directory flush after the rename failed).
std::expected<void, CoreError> store_receipt(const std::filesystem::path& dir,
                                             const MigrationReceiptFile& receipt);

// Everything one attempt records for a target; the lists are taken over.
struct AttemptRecord {
  std::string manifest_digest;
  std::uint64_t release_sequence = 0;
  std::optional<std::uint64_t> destination_generation;
  std::vector<api::AdoptedFile> adopted;
  std::vector<StagedCopy> staged;
  std::vector<std::string> fetched;
  std::vector<api::MissingFile> missing;
  std::optional<api::MigrationSettingsStep> settings;
  bool completed = false;
};

// Replaces the entry "{game}/{channel}" whole with one built from `target` (its source, label and
// kind only) and `record`, stamped with the current time; other entries are written back as read.
std::expected<void, CoreError> persist_attempt_receipt(const std::filesystem::path& dir,
                                                       std::string_view game,
                                                       std::string_view channel,
                                                       const LegacyTarget& target,
                                                       AttemptRecord record);

}  // namespace launcher::migration

namespace launcher::codec {

template <>
struct RecordTraits<migration::StagedCopy> {
  using R = migration::StagedCopy;
  static constexpr std::string_view name = "StagedCopy";
  static constexpr auto fields = std::tuple{
      field("artifact", &R::artifact), field("sha256", &R::sha256),         field("size", &R::size),
      field("rel", &R::rel),           field("source_rel", &R::source_rel),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::migration::StagedCopy);

template <>
struct RecordTraits<migration::MigrationReceiptEntry> {
  using R = migration::MigrationReceiptEntry;
  static constexpr std::string_view name = "MigrationReceiptEntry";
  static constexpr auto fields = std::tuple{
      field("source_home", &R::source_home),
      field("label", &R::label),
      field("source_kind", &R::source_kind).defaults([] {
        return std::string(migration::default_receipt_source_kind());
      }),
      field("manifest_digest", &R::manifest_digest),
      field("release_sequence", &R::release_sequence),
      field("destination_generation", &R::destination_generation).default_absent().omit_absent(),
      field("adopted", &R::adopted).defaults([] { return std::vector<api::AdoptedFile>(); }),
      field("staged", &R::staged).defaults([] { return std::vector<migration::StagedCopy>(); }),
      field("fetched", &R::fetched).defaults([] { return std::vector<std::string>(); }),
      field("missing", &R::missing).defaults([] { return std::vector<api::MissingFile>(); }),
      field("settings", &R::settings).default_absent().omit_absent(),
      field("export_schema", &R::export_schema),
      field("completed", &R::completed),
      field("updated_at", &R::updated_at),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::migration::MigrationReceiptEntry);

template <>
struct RecordTraits<migration::MigrationReceiptFile> {
  using R = migration::MigrationReceiptFile;
  static constexpr std::string_view name = "MigrationReceiptFile";
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("entries", &R::entries),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::migration::MigrationReceiptFile);

}  // namespace launcher::codec
