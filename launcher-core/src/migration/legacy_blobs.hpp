// The first half of a migration attempt: which of the manifest's artifacts it takes from the
// legacy install rather than downloading them. Every blob the export lists is vetted before it is
// opened, then read, hashed and matched to the manifest's artifacts (each artifact claimed at most
// once, first claimant wins); outside a dry run each claimed legacy file is copied into the
// target's staging directory, flushed and verified, and artifacts no legacy file claimed are taken
// from copies an earlier attempt left there when they still verify.
//
// The staging directory is "{receipt dir}/migration-staging/{game}/{channel}/{manifest digest}",
// touched only through held directories; its copies outlive the attempt. Every failure that ends
// the attempt is `Io` and none is one the run retries. The attempt's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/migration_files.hpp"
#include "catalog/artifact.hpp"
#include "error.hpp"
#include "files/cap_dir.hpp"
#include "migration/export_reader.hpp"
#include "migration/receipt.hpp"
#include "migration/source_cap.hpp"

namespace launcher::migration {

inline constexpr std::string_view staging_dir_name = "migration-staging";

// A SHA-256 text to the ascending indices of the artifacts that carry it.
using DigestIndex = std::map<std::string, std::vector<std::size_t>>;
DigestIndex build_digest_index(std::span<const catalog::Artifact> artifacts);

// 1 to 256 bytes, no "/", "\" or NUL, neither "." nor "..".
bool staging_component_ok(std::string_view text);

// "{receipt_dir}/migration-staging/{game}/{channel}/{manifest_digest}".
std::filesystem::path staging_dir_path(const std::filesystem::path& receipt_dir,
                                       std::string_view game, std::string_view channel,
                                       std::string_view manifest_digest);

// The file's length when it is a regular single-link file of exactly `size` bytes whose SHA-256 is
// `sha256`; none on any failure. Reads at most `size` + 1 bytes, hashing them as they pass: every
// caller only asks whether a copy stands, so its bytes are not held.
std::optional<std::uint64_t> read_staged_verified(const files::CapDir& dir, std::string_view rel,
                                                  std::string_view sha256, std::uint64_t size);

struct LegacyBlobInput {
  std::shared_ptr<const SourceCap> source;
  const ExportArtifact* export_doc = nullptr;
  std::span<const catalog::Artifact> artifacts;  // the running platform's, in manifest order
  const DigestIndex* digest_index = nullptr;
  std::string game;
  std::string channel;
  std::string manifest_digest;
  std::filesystem::path receipt_dir;
  bool dry_run = false;
};

// A claimed artifact served from the legacy file itself.
struct ClassifiedSource {
  std::string blob_path;  // relative to the source root
  std::string sha256;     // of the bytes read
  friend bool operator==(const ClassifiedSource&, const ClassifiedSource&) = default;
};

// A claimed artifact served from an earlier attempt's staged copy.
struct StagedSource {
  std::string name;  // the copy's path in the staging directory
  std::string sha256;
  friend bool operator==(const StagedSource&, const StagedSource&) = default;
};

struct LegacyBlobPlan {
  std::vector<api::AdoptedFile> adopted;
  std::vector<StagedCopy> staged;
  std::vector<bool> claimed;                           // by artifact index
  std::map<std::string, ClassifiedSource> classified;  // by artifact url
  std::map<std::string, StagedSource> staged_reuse;    // by artifact url
  std::shared_ptr<const files::CapDir> staging_dir;    // none in a dry run
};

// Classifies the export's blobs and, unless dry, stages the claimed ones and reuses earlier
// copies; appends its "rejected" and "adopted" lines to `fetch_log`. Lines appended before a
// failure stay.
std::expected<LegacyBlobPlan, CoreError> prepare_legacy_blobs(
    const LegacyBlobInput& input, std::vector<api::FetchLogEntry>& fetch_log);

}  // namespace launcher::migration
