/*
 * Decides which manifest artifacts a migration takes from a legacy install's blob store, and
 * stages copies of them. prepare_legacy_blobs vets each export entry with passes_pre_open and
 * reads the survivors into one shared memory file through read_blob. It then looks each computed
 * digest up in the caller's DigestIndex, and each match becomes a ClassifiedBlob whose HeldBlob
 * gives its byte range back when its last owner drops it. Outside a dry run, stage_blob turns
 * these into verified files in the directory from open_staging_dir. A last pass adopts verified
 * copies that earlier attempts left there, taking their origin from recorded_sources.
 */
#include "migration/legacy_blobs.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "catalog/syntax.hpp"
#include "crypto/sha256.hpp"
#include "files/cap_dir_files.hpp"
#include "files/digest_read.hpp"
#include "files/memory_file.hpp"
#include "migration/bounded_read.hpp"
#include "migration/own_dir.hpp"
#include "migration/sources.hpp"
#include "platform/full_flush.hpp"

namespace launcher::migration {
namespace {

// Only export paths whose first component is exactly this, compared case-sensitively, are opened;
// "repository2" alone, with no slash, is refused.
constexpr std::string_view legacy_blob_root = "repository2";
constexpr std::size_t staging_component_limit = 256;

// The bytes read from one legacy file, held in the attempt's memory file until every artifact
// they stand for is staged.
class HeldBlob {
 public:
  // The memory file is held by reference and must outlive the blob; since copying is deleted, each
  // range is released once, by the destructor.
  HeldBlob(files::MemoryFile& held, files::MemoryFile::Range range) : held_(held), range_(range) {}
  HeldBlob(const HeldBlob&) = delete;
  HeldBlob& operator=(const HeldBlob&) = delete;
  ~HeldBlob() { held_.release(range_); }

  std::uint64_t size() const { return range_.length; }
  files::IoResult<void> write_to(int fd) const { return held_.copy_to(fd, range_); }

 private:
  files::MemoryFile& held_;
  files::MemoryFile::Range range_;
};

// One legacy file matched to one manifest artifact, for this attempt only. Blobs claiming several
// artifacts share one copy of the bytes read.
struct ClassifiedBlob {
  std::string path;
  std::string sha256;
  std::shared_ptr<const HeldBlob> bytes;
  // `index` is the claimed artifact's position in the input artifacts, and `sha256` is the digest
  // computed from the bytes read, not the export's declared one.
  std::size_t index = 0;
};

// The four-iterator std::equal gives false on differing lengths, and only 'A'..'Z' are shifted by
// 32 to lower case, so "AbC" equals "abc" but not "abcd".
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Rejects an entry before any disk access unless some artifact has both its declared size and its
// declared digest, ignoring ASCII case.
bool passes_pre_open(const ExportArtifactEntry& blob,
                     std::span<const catalog::Artifact> artifacts) {
  if (!export_rel_path_ok(blob.path)) return false;
  const auto slash = blob.path.find('/');
  if (slash == std::string::npos || blob.path.substr(0, slash) != legacy_blob_root) return false;
  return std::any_of(artifacts.begin(), artifacts.end(), [&](const catalog::Artifact& a) {
    return ascii_iequal(a.sha256, blob.sha256) && a.size == blob.size;
  });
}

std::string joined_label(const std::filesystem::path& base, std::string_view rel) {
  return path_label(base / rel);
}

CoreError staging_io(std::string_view what, const files::IoError& error) {
  return CoreError::io(fmt::format("{}: {}", what, error.text()));
}

// Game and channel must each form exactly one path level, and the digest must have catalog syntax.
// open_own_dir runs with create set, so it never gives none, which the double dereference relies
// on.
std::expected<std::shared_ptr<const files::CapDir>, CoreError> open_staging_dir(
    const LegacyBlobInput& input) {
  if (!staging_component_ok(input.game) || !staging_component_ok(input.channel)) {
    return std::unexpected(CoreError::io("migration staging game/channel refused"));
  }
  if (!catalog::is_digest_syntax(input.manifest_digest)) {
    return std::unexpected(CoreError::io("migration staging digest refused"));
  }
  auto held = open_own_dir(
      staging_dir_path(input.receipt_dir, input.game, input.channel, input.manifest_digest), true,
      "staging");
  if (!held) return std::unexpected(std::move(held.error()));
  return std::make_shared<const files::CapDir>(std::move(**held));
}

// Writes the blob's bytes over whatever the descriptor's file holds from its start, and flushes it.
files::IoResult<void> write_copy(int fd, const HeldBlob& bytes, bool truncate) {
  // With truncate, the file is emptied first so that a longer stale copy leaves no tail after the
  // new bytes; a freshly created file needs no truncation.
  if (truncate && ::ftruncate(fd, 0) != 0) return std::unexpected(files::IoError::last_os_error());
  if (auto written = bytes.write_to(fd); !written) return written;
  return platform::full_flush(fd);
}

// The blob's bytes read whole (at most `bound`) into `held`, hashed as they pass; where they lie
// there. On failure `held` keeps nothing of them.
files::IoResult<files::MemoryFile::Range> read_blob(const SourceCap& source, std::string_view rel,
                                                    std::uint64_t bound, crypto::Sha256& digest,
                                                    files::MemoryFile& held) {
  auto file = source.open_rel(rel, SourceReadKind::BlobRead);
  if (!file) return std::unexpected(std::move(file.error()));
  // Each block is appended as it is hashed, so the bytes read lie at {start, count} with count at
  // most bound.
  const auto start = held.size();
  auto count = files::hash_fd_prefix(
      file->get(), bound, digest, [&held](std::string_view block) { return held.append(block); });
  if (!count) {
    held.truncate(start);
    return std::unexpected(std::move(count.error()));
  }
  return files::MemoryFile::Range{start, *count};
}

// Stages one classified blob under the artifact's name; gives the verified copy's length.
std::expected<std::uint64_t, CoreError> stage_blob(const files::CapDir& staging,
                                                   std::string_view name,
                                                   const ClassifiedBlob& blob) {
  const std::uint64_t size = blob.bytes->size();
  // create_new_file succeeds only when nothing has this name. A fresh copy is closed before
  // verification and is removed if writing or flushing fails, so no partial copy is left under the
  // name.
  if (auto created = files::create_new_file(staging, name)) {
    auto written = write_copy(created->get(), *blob.bytes, false);
    created->reset();
    if (!written) {
      (void)files::remove_file(staging, name);
      return std::unexpected(staging_io("migration staged copy not durable", written.error()));
    }
  } else if (created.error().kind() != files::IoErrorKind::AlreadyExists) {
    return std::unexpected(staging_io("migration staged copy refused", created.error()));
  }
  // An existing entry is used as it is when it verifies. Otherwise it is reopened and rewritten in
  // full from the held bytes, then verified once more, and a second failure ends the attempt.
  if (auto copy = read_staged_verified(staging, name, blob.sha256, size)) return *copy;
  auto existing = files::open_checked(staging, name, true);
  if (!existing)
    return std::unexpected(staging_io("migration staged copy tampered", existing.error()));
  if (auto written = write_copy(existing->get(), *blob.bytes, true); !written) {
    return std::unexpected(staging_io("migration staged copy not durable", written.error()));
  }
  existing->reset();
  if (auto copy = read_staged_verified(staging, name, blob.sha256, size)) return *copy;
  return std::unexpected(
      CoreError::io(fmt::format("migration staged copy for {} failed re-verification", name)));
}

// The `source_rel` of each staged copy an earlier attempt recorded for this same manifest.
std::map<std::string, std::string> recorded_sources(const LegacyBlobInput& input) {
  // A receipt that fails to load, has no entry for this game and channel, or has one for another
  // manifest digest gives an empty map, so reused copies are then labelled by their staging path.
  std::map<std::string, std::string> sources;
  auto receipt = load_receipt(input.receipt_dir);
  if (!receipt) return sources;
  const auto entry = receipt->entries.find(receipt_entry_key(input.game, input.channel));
  if (entry == receipt->entries.end() || entry->second.manifest_digest != input.manifest_digest) {
    return sources;
  }
  for (const auto& copy : entry->second.staged) sources[copy.artifact] = copy.source_rel;
  return sources;
}

}  // namespace

DigestIndex build_digest_index(std::span<const catalog::Artifact> artifacts) {
  DigestIndex index;
  // Indices go in ascending order, so among artifacts sharing a digest the first in the manifest
  // is claimed first; keys are the artifacts' sha256 text as given.
  for (std::size_t i = 0; i < artifacts.size(); ++i) index[artifacts[i].sha256].push_back(i);
  return index;
}

bool staging_component_ok(std::string_view text) {
  if (text.empty() || text.size() > staging_component_limit) return false;
  if (text == "." || text == "..") return false;
  // The explicit length 3 keeps NUL in the search set, because a view built from the literal alone
  // would stop at it. "beta" passes, while "a/b", "..", "" and a 257-byte name fail.
  return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::filesystem::path staging_dir_path(const std::filesystem::path& receipt_dir,
                                       std::string_view game, std::string_view channel,
                                       std::string_view manifest_digest) {
  return receipt_dir / staging_dir_name / game / channel / manifest_digest;
}

std::optional<std::uint64_t> read_staged_verified(const files::CapDir& dir, std::string_view rel,
                                                  std::string_view sha256, std::uint64_t size) {
  auto file = files::open_checked(dir, rel, false);
  if (!file) return std::nullopt;
  // Reading one byte past size exposes a longer file: for size 5 the bound is 6, and a 7-byte file
  // yields a count of 6 and is refused. At the uint64 maximum, +1 would wrap to 0.
  const auto bound = size == std::numeric_limits<std::uint64_t>::max() ? size : size + 1;
  crypto::Sha256 digest;
  const auto count = files::hash_fd_prefix(file->get(), bound, digest);
  if (!count || *count != size) return std::nullopt;
  if (digest.finish_hex() != sha256) return std::nullopt;
  return *count;
}

std::expected<LegacyBlobPlan, CoreError> prepare_legacy_blobs(
    const LegacyBlobInput& input, std::vector<api::FetchLogEntry>& fetch_log) {
  const auto artifacts = input.artifacts;
  const SourceCap& source = *input.source;
  const auto source_root = source.label_path();
  LegacyBlobPlan plan;
  plan.claimed.assign(artifacts.size(), false);

  // A file longer than every artifact cannot be one of them: read no more than that.
  std::uint64_t largest = 0;
  for (const auto& a : artifacts) largest = std::max(largest, a.size);
  // For artifacts of 10 and 40 bytes the bound is 41, so a 100-byte file is read only to 41 bytes,
  // and that prefix is longer than every artifact.
  const auto read_bound =
      largest == std::numeric_limits<std::uint64_t>::max() ? largest : largest + 1;

  // Declared before the blobs, which give their bytes back to it as they go.
  auto held = files::MemoryFile::create("legacy-blobs");
  std::vector<ClassifiedBlob> blobs;
  for (const auto& blob : input.export_doc->artifacts) {
    // Refused entries are logged with an empty url; entries that fail to read, or whose digest
    // matches nothing, are skipped without a log line.
    if (!passes_pre_open(blob, artifacts)) {
      fetch_log.push_back({"", std::string(api::fetch_log_kind::rejected),
                           fmt::format("refused pre-open: {}", blob.path)});
      continue;
    }
    // Without memory to hold them no bytes can be read: every blob counts as unreadable.
    if (!held) continue;
    crypto::Sha256 hasher;
    const auto range = read_blob(source, blob.path, read_bound, hasher, *held);
    if (!range) continue;
    auto digest = hasher.finish_hex();
    const auto indices = input.digest_index->find(digest);
    if (indices == input.digest_index->end()) {
      held->truncate(range->offset);
      continue;
    }
    // One HeldBlob serves every artifact this blob claims. When an earlier blob with the same
    // digest already claimed them all, nothing takes a share and the range is released at the end
    // of the iteration.
    const auto shared = std::make_shared<const HeldBlob>(*held, *range);
    for (const auto index : indices->second) {
      if (plan.claimed[index]) continue;
      plan.claimed[index] = true;
      const auto& artifact = artifacts[index];
      blobs.push_back({blob.path, digest, shared, index});
      plan.classified[artifact.url] = {blob.path, digest};
      fetch_log.push_back({artifact.url, std::string(api::fetch_log_kind::adopted),
                           fmt::format("legacy reuse of {}", blob.path)});
    }
  }

  // A dry run reports sizes as read and returns before any staging directory is opened or any
  // earlier copy is considered.
  if (input.dry_run) {
    for (const auto& blob : blobs) {
      plan.adopted.push_back({artifacts[blob.index].name, blob.sha256,
                              joined_label(source_root, blob.path), blob.bytes->size()});
    }
    return plan;
  }

  auto staging = open_staging_dir(input);
  if (!staging) return std::unexpected(std::move(staging.error()));
  plan.staging_dir = *staging;
  const files::CapDir& staging_dir = **staging;

  // The first staging failure ends the attempt; copies already staged stay, where a later
  // attempt's last pass can verify them by name.
  for (auto& blob : blobs) {
    const auto& name = artifacts[blob.index].name;
    auto length = stage_blob(staging_dir, name, blob);
    if (!length) return std::unexpected(std::move(length.error()));
    // Staged: the bytes are let go now (once every artifact sharing them is staged), so the
    // memory serves the next copies instead of new memory.
    blob.bytes.reset();
    plan.adopted.push_back({name, blob.sha256, joined_label(source_root, blob.path), *length});
    plan.staged.push_back({name, blob.sha256, *length, name, blob.path});
  }

  // An artifact no legacy blob claimed is adopted if a copy under its name verifies. Its source is
  // the legacy path the receipt recorded for that name, else the copy's own staging path.
  const auto recorded = recorded_sources(input);
  const std::filesystem::path staging_root(staging_dir.label());
  for (std::size_t index = 0; index < artifacts.size(); ++index) {
    if (plan.claimed[index]) continue;
    const auto& artifact = artifacts[index];
    if (!read_staged_verified(staging_dir, artifact.name, artifact.sha256, artifact.size)) continue;
    plan.claimed[index] = true;
    const auto found = recorded.find(artifact.name);
    const bool known = found != recorded.end();
    plan.adopted.push_back({artifact.name, artifact.sha256,
                            known ? joined_label(source_root, found->second)
                                  : joined_label(staging_root, artifact.name),
                            artifact.size});
    plan.staged.push_back({artifact.name, artifact.sha256, artifact.size, artifact.name,
                           known ? found->second : artifact.name});
    plan.staged_reuse[artifact.url] = {artifact.name, artifact.sha256};
    fetch_log.push_back({artifact.url, std::string(api::fetch_log_kind::adopted),
                         fmt::format("staged reuse of {}", artifact.name)});
  }
  return plan;
}

}  // namespace launcher::migration
