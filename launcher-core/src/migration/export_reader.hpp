// The reader of a legacy client's export, "migration-export.json" in the source root: which game
// and channel the client was, its profile and settings, and the legacy files (blobs) it lists.
//
// An unusable export is a value (`ExportProblem`, status "not_migrated"), not an error: the
// attempt records it as the target's outcome. Malformed blob entries are left out unopened and
// counted in one warning. Pure but for the read through the capability and that warning; any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "migration/source_cap.hpp"

namespace launcher::migration {

inline constexpr std::string_view export_file_name = "migration-export.json";
// The most of an export (and of an earlier launcher's options) that is read; a longer file is
// "unreadable".
inline constexpr std::uint64_t legacy_document_limit = 16u * 1024u * 1024u;

struct ExportArtifactEntry {
  std::string path;    // passed `export_rel_path_ok`
  std::string sha256;  // 64 lowercase hexadecimal characters
  std::uint64_t size = 0;
  friend bool operator==(const ExportArtifactEntry&, const ExportArtifactEntry&) = default;
};

struct ExportArtifact {
  std::uint32_t schema = 1;
  std::string game;
  std::string channel;
  std::string profile;            // empty when the document has none
  std::uint64_t exported_at = 0;  // 0 when the document has none
  // The exported client settings, an object, members in document order (empty when none).
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  std::vector<ExportArtifactEntry> artifacts;  // the well-formed entries, in document order
};

struct ExportProblem {
  std::string status;  // always "not_migrated"
  std::string detail;
  friend bool operator==(const ExportProblem&, const ExportProblem&) = default;
};

ExportProblem export_problem(std::string message);

// A safe relative blob path: 1 to 1024 bytes; no leading "/" or "\", no NUL or "\" anywhere, no
// drive prefix ("C:"), no leading "~/"; every "/"-separated component non-empty and neither "."
// nor "..".
bool export_rel_path_ok(std::string_view path);

// Reads and checks an export's bytes (everything after reading the file). Also the fuzzing entry.
std::expected<ExportArtifact, ExportProblem> parse_export(std::string_view bytes);

// Reads the export of the source (at most `legacy_document_limit` bytes; longer is "unreadable").
std::expected<ExportArtifact, ExportProblem> read_export_unbound(const SourceCap& cap);

// As `read_export_unbound`, and the export must name `game` and `channel`; else "export binds
// {}/{} but the source classifies as {}/{}: NOT MIGRATED".
std::expected<ExportArtifact, ExportProblem> read_export_artifact(const SourceCap& cap,
                                                                  std::string_view game,
                                                                  std::string_view channel);

}  // namespace launcher::migration
