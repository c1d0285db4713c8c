/*
 * Resolves and validates committed generations of a game and channel. A generation lives at the
 * target's versions directory, then the digest, then the generation number. A valid generation has
 * four things: a completion record naming the same digest and number, a cached manifest for that
 * digest whose game, channel and release sequence agree, a recorded file count equal to this
 * platform's artifact count, and a placed tree holding exactly those artifacts with matching sizes
 * and digests. `open_validated_generation` wraps this check between two binding checks and returns
 * the directory it verified.
 */
#include <fmt/format.h>

#include <string>
#include <unordered_set>

#include "catalog/syntax.hpp"
#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "install/cached_manifest.hpp"
#include "install/completion_record.hpp"
#include "install/file_digest.hpp"
#include "install/install_fs.hpp"
#include "install/io_err.hpp"
#include "install/manifest_lookup.hpp"
#include "install/platform.hpp"
#include "install/store.hpp"

namespace launcher::install {

namespace {

constexpr std::string_view generation_entity = "installed-generation";
constexpr std::string_view whole_generation_artifact = "<generation>";

CoreError generation_missing(std::string_view game, std::string_view channel,
                             std::string_view digest, std::uint64_t generation) {
  return CoreError::not_found(std::string(generation_entity),
                              fmt::format("{}/{}@{}/{}", game, channel, digest, generation));
}

std::string size_and_digest(std::uint64_t size, std::string_view sha256) {
  return fmt::format("size={}/sha256={}", size, sha256);
}

}  // namespace

std::expected<files::CapDir, CoreError> InstallStore::open_generation(
    std::string_view game, std::string_view channel, std::string_view digest,
    std::uint64_t generation) const {
  // A malformed digest is reported as a missing generation, like an absent directory, and is never
  // used as a path component.
  if (!catalog::is_digest_syntax(digest)) {
    return std::unexpected(generation_missing(game, channel, digest, generation));
  }
  const std::string number = std::to_string(generation);
  // Each level is opened as a child of the one above, so every step stays below the held target
  // directory.
  auto opened = [&]() -> files::IoResult<files::CapDir> {
    auto target = open_game_cap(game, channel);
    if (!target) return target;
    auto versions = files::open_child_dir(*target, versions_dir_name);
    if (!versions) return versions;
    auto by_digest = files::open_child_dir(*versions, digest);
    if (!by_digest) return by_digest;
    return files::open_child_dir(*by_digest, number);
  }();
  if (!opened) {
    if (opened.error().kind() == files::IoErrorKind::NotFound) {
      return std::unexpected(generation_missing(game, channel, digest, generation));
    }
    // Any open failure other than absence is an Io error, not NotFound.
    return std::unexpected(io_err("generation resolution refused", opened.error()));
  }
  return std::move(*opened);
}

std::expected<void, CoreError> InstallStore::validate_generation_cap(
    std::string_view game, std::string_view channel, const GenerationRef& ref,
    const files::CapDir& dir) const {
  const std::string record_name = completion_record_name(ref.digest, ref.generation);
  auto target = open_game_cap(game, channel);
  // A missing target directory and an unreadable record both give the same message.
  if (!target) return std::unexpected(CoreError::io("generation is missing its completion record"));
  auto bytes = fs().read_doc(*target, record_name);
  if (!bytes) return std::unexpected(CoreError::io("generation is missing its completion record"));
  // The reader's own text is not reported: any failure is the one fixed message.
  auto record = parse_completion_record(*bytes);
  if (!record) return std::unexpected(CoreError::io("generation completion record unreadable"));
  if (record->digest != ref.digest || record->generation != ref.generation) {
    return std::unexpected(CoreError::io("generation completion identity mismatch"));
  }
  auto manifest = cached_manifest_of(*this, game, channel, ref.digest);
  if (!manifest) return std::unexpected(manifest.error());
  if (!*manifest) {
    return std::unexpected(CoreError::io("generation manifest missing for the referenced digest"));
  }
  const catalog::GameManifest& found = **manifest;
  // The record and the manifest must agree on the release sequence as well as identity; a record
  // from another release of the same digest fails here.
  if (found.game != game || found.channel != channel ||
      found.release_sequence != record->release_sequence) {
    return std::unexpected(CoreError::io("generation completion/manifest identity mismatch"));
  }
  auto platform = current_platform();
  if (!platform) return std::unexpected(platform.error());
  auto artifacts = platform_artifacts(found, platform->first, platform->second);
  if (!artifacts) return std::unexpected(artifacts.error());
  // The count is checked before any file is hashed, so a mismatch costs no reads. Example: a
  // record saying 4 files against 5 platform artifacts fails with "5 verified files" expected and
  // "4 verified files recorded".
  if (record->verified_files != artifacts->size()) {
    return std::unexpected(CoreError::verification_mismatch(
        record->operation_id, std::string(whole_generation_artifact),
        fmt::format("{} verified files", artifacts->size()),
        fmt::format("{} verified files recorded", record->verified_files)));
  }
  return verify_placed_files(dir, *artifacts, record->operation_id);
}

std::expected<files::CapDir, CoreError> InstallStore::open_validated_generation(
    std::string_view game, std::string_view channel, const GenerationRef& ref) const {
  // Any failure to open, even a malformed digest or a missing generation, is collapsed into the
  // one message "generation bytes do not verify".
  auto dir = open_generation(game, channel, ref.digest, ref.generation);
  if (!dir) return std::unexpected(CoreError::io("generation bytes do not verify"));
  const auto check_binding = [&]() -> std::expected<void, CoreError> {
    if (auto bound = files::require_label_binding(*dir); !bound) {
      return std::unexpected(
          io_err("generation binding changed during verification", bound.error()));
    }
    return {};
  };
  // The binding is checked before and after validation; a change in between fails, so the returned
  // directory is the one whose bytes were verified.
  if (auto bound = check_binding(); !bound) return std::unexpected(bound.error());
  if (auto valid = validate_generation_cap(game, channel, ref, *dir); !valid) {
    return std::unexpected(valid.error());
  }
  if (auto bound = check_binding(); !bound) return std::unexpected(bound.error());
  return std::move(*dir);
}

std::expected<void, CoreError> InstallStore::validate_generation_ref(
    std::string_view game, std::string_view channel, const GenerationRef& ref) const {
  auto dir = open_validated_generation(game, channel, ref);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

std::expected<void, CoreError> InstallStore::verify_placed_files(
    const files::CapDir& dir, std::span<const catalog::Artifact> artifacts,
    std::string_view operation_id) const {
  const std::string op(operation_id);
  auto scan = files::scan_regular(dir);
  if (!scan) return std::unexpected(io_err("placed tree scan failed", scan.error()));
  // Any directory, link or other non-regular entry fails at once, naming the first one found.
  if (!scan->other.empty()) {
    return std::unexpected(
        CoreError::verification_mismatch(op, scan->other.front(), "regular artifact file",
                                         "non-regular entry in placed generation"));
  }
  const std::unordered_set<std::string> present(scan->regular.begin(), scan->regular.end());
  // Together with the per-artifact lookups below, an equal count shows the tree holds no extra
  // file. Example: three artifacts with files "a", "b", "x" pass the count check, but "c" is then
  // reported missing.
  if (present.size() != artifacts.size()) {
    return std::unexpected(
        CoreError::verification_mismatch(op, std::string(whole_generation_artifact),
                                         fmt::format("{} placed artifact files", artifacts.size()),
                                         fmt::format("{} files present", present.size())));
  }
  for (const auto& artifact : artifacts) {
    const std::string expected = size_and_digest(artifact.size, artifact.sha256);
    if (!present.contains(artifact.name)) {
      return std::unexpected(CoreError::verification_mismatch(op, artifact.name, expected,
                                                              "missing from placed generation"));
    }
    // Each file is hashed in full, even when its size already differs; the reported value then
    // carries both measured numbers.
    auto measured = stream_cap_file_sha256(dir, artifact.name);
    if (!measured) {
      return std::unexpected(CoreError::verification_mismatch(
          op, artifact.name, expected, "unreadable: " + measured.error().message()));
    }
    if (measured->size != artifact.size || measured->sha256 != artifact.sha256) {
      return std::unexpected(CoreError::verification_mismatch(
          op, artifact.name, expected, size_and_digest(measured->size, measured->sha256)));
    }
  }
  return {};
}

// Answers as a yes or no. Any open or verification failure is false, and the empty operation id
// only fills the unused error.
bool InstallStore::generation_files_valid(std::string_view game, std::string_view channel,
                                          std::span<const catalog::Artifact> artifacts,
                                          std::uint64_t generation, std::string_view digest) const {
  auto dir = open_generation(game, channel, digest, generation);
  return dir && verify_placed_files(*dir, artifacts, {}).has_value();
}

}  // namespace launcher::install
