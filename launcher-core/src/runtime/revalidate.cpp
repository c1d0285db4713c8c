// Revalidation of a cached runtime: proves again, from the disk, that the tree below the digest is
// exactly the one the signed descriptor names. Read-only.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "install/file_digest.hpp"
#include "install/io_err.hpp"
#include "runtime/java_banner.hpp"
#include "runtime/store_shared.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::runtime {

namespace {

// A record is a few hundred kilobytes at most (10,000 entries); anything larger is not one.
constexpr std::size_t max_completion_record_bytes = 8 * 1024 * 1024;
// The same text as `resolve_command`, used as the operation of every revalidation mismatch.
constexpr std::string_view revalidation_operation = "resolve_runtime";

// Reads the record below the held root: no link, no blocking open, a regular single-link file
// only, bounded. Nothing when it does not exist.
files::IoResult<std::optional<std::string>> read_completion_bytes(const files::CapDir& root_dir,
                                                                  const std::string& name) {
  auto fd = files::open_checked(root_dir, name, false);
  if (!fd) {
    // A missing record is not an error. It becomes nothing, which `revalidate` passes on as "not
    // cached".
    if (fd.error().kind() == files::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(fd.error());
  }
  std::string bytes;
  char buffer[65536];
  // EINTR repeats the read. The bound is checked after each append, so at most the limit plus one
  // 64 KiB buffer is held before the record is refused.
  for (;;) {
    const ssize_t got = ::read(fd->get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files::IoError::last_os_error());
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > max_completion_record_bytes) {
      return std::unexpected(files::IoError(
          files::IoErrorKind::InvalidInput,
          fmt::format("completion record exceeds {} bytes", max_completion_record_bytes)));
    }
  }
  return bytes;
}

// Every mismatch from here names the artifact as "runtime {digest}" and the operation as
// "resolve_runtime".
std::unexpected<CoreError> revalidation_mismatch(std::string_view digest, std::string expected,
                                                 std::string found) {
  return std::unexpected(CoreError::verification_mismatch(std::string(revalidation_operation),
                                                          runtime_artifact(digest),
                                                          std::move(expected), std::move(found)));
}

// Joins with ", ": {"a", "b"} gives "a, b", and an empty list gives "".
std::string joined_paths(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

RuntimeResolution resolution_for(const std::filesystem::path& root, const RuntimeRequest& request) {
  const auto& d = request.descriptor;
  const char* java = request.os == catalog::OsName::windows ? "bin/java.exe" : "bin/java";
  // `file_count` is the descriptor's inventory size, and the path depends only on the request's
  // OS. For windows it is root/digest/bin/java.exe.
  return RuntimeResolution{d.sha256, root / d.sha256 / java, d.version, d.files.size()};
}

std::vector<catalog::RuntimeFile> sorted_by_name(std::vector<catalog::RuntimeFile> files) {
  // The sort is stable, so entries with equal names keep their descriptor order, and two equal
  // inventories always sort to the same vector.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

std::string runtime_artifact(std::string_view digest) {
  return fmt::format("runtime {}", digest);
}

std::expected<std::optional<std::pair<RuntimeCompletion, RuntimeResolution>>, CoreError>
RuntimeStore::revalidate(const RuntimeRequest& request, const files::CapDir& root_dir) const {
  const auto& d = request.descriptor;
  const std::string& digest = d.sha256;

  // The order is record bytes, then record identity, then the inventory, then the directory's
  // kind, then a scan for non-regular entries, then the file count, and last a re-hash of every
  // file. Cheap checks refuse before any hashing.
  auto bytes = read_completion_bytes(root_dir, completion_file_name(digest));
  if (!bytes) {
    return std::unexpected(install::io_err("runtime completion record read failed", bytes.error()));
  }
  if (!*bytes) return std::nullopt;
  auto record = read_completion(**bytes);
  if (!record) {
    return std::unexpected(
        CoreError::io("runtime completion record is corrupt; refusing: " + record.error()));
  }

  // Only schemas 1 and 2 are accepted. Versions are compared with `runtime_versions_equal`, not
  // byte equality, while digest and size must match exactly.
  if ((record->schema != 1 && record->schema != 2) || record->archive_digest != digest ||
      record->archive_size != d.size || !runtime_versions_equal(record->version, d.version)) {
    return revalidation_mismatch(
        digest, fmt::format("digest={}/size={}/version={}", digest, d.size, d.version),
        "completion record binds a different archive identity");
  }
  // The record holds its files sorted by name, so the descriptor's own listing order never causes
  // a mismatch here.
  if (record->files != sorted_by_name(d.files)) {
    return revalidation_mismatch(digest,
                                 fmt::format("{} authenticated runtime files", d.files.size()),
                                 "completion inventory differs from the authenticated descriptor");
  }

  auto kind = files::entry_kind(root_dir, digest);
  if (!kind) {
    return std::unexpected(install::io_err("committed runtime unreadable; refusing", kind.error()));
  }
  // A link, a regular file or anything else at the digest's name is refused, so the directory
  // opened next is not reached through a link.
  if (*kind != files::EntryKind::Dir) {
    return std::unexpected(CoreError::io("refusing non-directory runtime entry at " +
                                         text::utf8_lossy(root_dir.label() + "/" + digest)));
  }
  auto runtime_dir = files::open_child_dir(root_dir, digest);
  if (!runtime_dir) {
    return std::unexpected(
        install::io_err("committed runtime unreadable; refusing", runtime_dir.error()));
  }
  auto scan = files::scan_regular(*runtime_dir);
  if (!scan) {
    return std::unexpected(
        install::io_err("committed runtime scan failed; refusing", scan.error()));
  }
  // Any non-regular entry in the tree refuses the whole runtime, and all of them are listed in the
  // message.
  if (!scan->other.empty()) {
    return revalidation_mismatch(digest, "regular runtime files",
                                 "non-regular entries: " + joined_paths(scan->other));
  }
  const std::unordered_set<std::string> present(scan->regular.begin(), scan->regular.end());
  // A file beyond the inventory, or a missing one, changes this count and refuses before any
  // hashing starts.
  if (present.size() != d.files.size()) {
    return revalidation_mismatch(digest, fmt::format("{} inventoried files", d.files.size()),
                                 fmt::format("{} files present", present.size()));
  }
  for (const auto& file : record->files) {
    std::string expected = fmt::format("size={}/sha256={}", file.size, file.sha256);
    if (!present.contains(file.name)) {
      return revalidation_mismatch(digest, std::move(expected),
                                   fmt::format("{}: missing from committed runtime", file.name));
    }
    // Every file is re-hashed from disk at each resolution. The loop stops at the first missing,
    // unreadable or differing file.
    auto measured = install::stream_cap_file_sha256(*runtime_dir, file.name);
    if (!measured) {
      return revalidation_mismatch(
          digest, std::move(expected),
          fmt::format("{}: unreadable: {}", file.name, measured.error().message()));
    }
    if (measured->size != file.size || measured->sha256 != file.sha256) {
      return revalidation_mismatch(
          digest, std::move(expected),
          fmt::format("{}: size={}/sha256={}", file.name, measured->size, measured->sha256));
    }
  }
  // Schema 1 records carry no smoke result that counts here, so one is handed on as untested and
  // `resolve_raw` runs the smoke gate.
  if (record->schema == 1) record->smoke_passed = false;
  // The path is built from `root_`, not from the held directory's label.
  return std::pair{std::move(*record), resolution_for(root_, request)};
}

}  // namespace launcher::runtime
