// The one way a migration reads from a legacy source: the source root held as a directory handle
// opened without following a link at its last step and bound to its label path, with every read
// going through a link-refusing open below it and every successful open recorded in an audit.
//
// Threads: a `SourceCap` is shared (by `std::shared_ptr`) between the migration attempt and the
// adopt-or-fetch source, whose install workers may read at once; reads and `revalidate` change
// nothing but the audit, whose list is appended to under its own lock (held only for the append).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha256.hpp"
#include "error.hpp"
#include "files/cap_dir.hpp"
#include "files/held_bytes.hpp"
#include "files/io_error.hpp"
#include "files/unique_fd.hpp"

namespace launcher::migration {

enum class SourceReadKind {
  ExportRead,    // "migration-export.json"
  BlobRead,      // a legacy file listed by the export
  SettingsRead,  // an earlier launcher's settings document
};

struct SourceRead {
  std::string path;  // the capability's label joined with the relative path opened
  SourceReadKind kind = SourceReadKind::ExportRead;
  friend bool operator==(const SourceRead&, const SourceRead&) = default;
};

// Every successful open through a capability, in order; the list only grows.
class SourceReadAudit {
 public:
  void record(SourceRead read);
  std::vector<SourceRead> reads() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SourceRead> reads_;
};

inline constexpr std::uint64_t unbounded_read = std::numeric_limits<std::uint64_t>::max();

class SourceCap {
 public:
  // Makes the path absolute (links not resolved), resolves its parent to its canonical path,
  // walks that from "/", opens the last name below it as a directory refusing a link, and checks
  // that the label still names the held directory. Every failure is `Io`:
  // "migration source root unopenable ({path}): {}", "migration source root has no final
  // component: {path}", "refusing linked or unopenable migration source root at {path}: {}",
  // "migration source root unbindable: {}".
  static std::expected<std::shared_ptr<const SourceCap>, CoreError> open(
      const std::filesystem::path& path, std::shared_ptr<SourceReadAudit> audit);

  // The label must still name the held directory; else Conflict "migration source root changed
  // under the run (rebind refused): {}".
  std::expected<void, CoreError> revalidate() const;

  // Opens `rel` below the root for reading (no link at any level; a regular file with one link)
  // and records the read. A failed open records nothing.
  files::IoResult<files::UniqueFd> open_rel(std::string_view rel, SourceReadKind kind) const;

  // `open_rel`, then at most the first `max_bytes` bytes of the file: a caller that bounds a read
  // passes its bound + 1 and treats a longer answer as too long, so an oversized (or sparse) file
  // is never read whole. `digest`, when given, is fed the bytes as they are read; they land in
  // `buffer`'s room, as with `read_fd_prefix`.
  files::IoResult<files::HeldBytes> read_rel(std::string_view rel, SourceReadKind kind,
                                             std::uint64_t max_bytes = unbounded_read,
                                             crypto::Sha256* digest = nullptr,
                                             files::HeldBytes buffer = {}) const;

  const files::CapDir& dir() const { return dir_; }
  // The source root as held: the canonical parent joined with the root's last name.
  const std::string& label() const { return dir_.label(); }
  std::filesystem::path label_path() const { return std::filesystem::path(dir_.label()); }
  const std::shared_ptr<SourceReadAudit>& audit() const { return audit_; }

  SourceCap(files::CapDir dir, std::shared_ptr<SourceReadAudit> audit)
      : dir_(std::move(dir)), audit_(std::move(audit)) {}
  SourceCap(const SourceCap&) = delete;
  SourceCap& operator=(const SourceCap&) = delete;

 private:
  files::CapDir dir_;
  std::shared_ptr<SourceReadAudit> audit_;
};

}  // namespace launcher::migration
