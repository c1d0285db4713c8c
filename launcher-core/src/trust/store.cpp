/*
 * Reads, writes and provisions the trust-store document. Loading goes through read_bounded,
 * decodes a PersistedTrustStore, checks its schema and re-validates the anchor through
 * TrustAnchor::make before moving the rest into a TrustStoreCore. Saving serializes the same
 * fields, skips the write when the file already holds those bytes, and otherwise stages under a
 * unique name, syncs it, renames it over the path and syncs the directory through a StoreFs.
 * Provisioning creates the data root and publishes a genesis store through a hard link, so a store
 * that already exists is never replaced.
 */
#include "trust/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "files/unique_fd.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::trust::RootTransition);
LAUNCHER_CODEC_INSTANTIATE(launcher::trust::NewsAuthority);
LAUNCHER_CODEC_INSTANTIATE(launcher::trust::PersistedTrustStore);
LAUNCHER_CODEC_INSTANTIATE(launcher::trust::InstallReceipt);

namespace launcher::trust {
namespace {

// The only schema load_document accepts and the one persisted_bytes writes.
constexpr std::uint32_t store_schema = 1;
// Applies only when mkdir creates the data root itself, and like any mode it is masked by the
// process umask.
constexpr mode_t data_root_mode = 0700;
constexpr mode_t document_mode = 0666;

std::string errno_text(int code) {
  return std::strerror(code);
}

// load_document maps absent to no-trust-anchor and everything else to unavailable; too_large
// carries the size for its message.
enum class ReadFailure { absent, too_large, other };
struct BoundedReadError {
  ReadFailure failure;
  std::string text;
  std::uint64_t size = 0;
};

// The whole file when it is a regular file of at most `limit` bytes. No link is followed and the
// open never waits (a FIFO at the path is refused, not read).
std::expected<std::string, BoundedReadError> read_bounded(const std::filesystem::path& path,
                                                          std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which then fails the regular-file check;
  // with O_NOFOLLOW a link at the path fails the open and reports as other.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int code = errno;
    if (code == ENOENT) return std::unexpected(BoundedReadError{ReadFailure::absent, "", 0});
    return std::unexpected(BoundedReadError{ReadFailure::other, errno_text(code), 0});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(BoundedReadError{ReadFailure::other, errno_text(errno), 0});
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(BoundedReadError{ReadFailure::other, "not a regular file", 0});
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return std::unexpected(BoundedReadError{ReadFailure::too_large, "", size});
  // One byte more than the limit, so a file that grew after fstat is still caught: with a limit of
  // 65536, reading 65537 bytes gives total > limit.
  std::string bytes(limit + 1, '\0');
  std::size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(BoundedReadError{ReadFailure::other, errno_text(errno), 0});
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total > limit) {
    // Either the fstat size or the bytes read may be the larger, so the bigger one is reported.
    return std::unexpected(BoundedReadError{ReadFailure::too_large, "", std::max(size, total)});
  }
  bytes.resize(total);
  return bytes;
}

TrustError unavailable(std::string text) {
  return TrustError::unavailable(std::move(text));
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    // A short write only advances the view, and the loop writes the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
  return {};
}

// The genesis document of the production anchor, written whole under a fresh staging name and
// published by a hard link, which never replaces a store that appeared meanwhile.
std::expected<bool, TrustError> publish_genesis(const std::filesystem::path& path) {
  // The genesis store holds the production anchor with zero floors and empty lists.
  auto bytes = TrustStoreCore::genesis(production_anchor()).persisted_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  // The process id and nanoseconds make concurrent provisioners use different names, and O_EXCL
  // refuses a name that already exists.
  const auto stage = unique_stage_path(path);
  const auto provisioning = [](std::string_view step, const std::string& text) {
    return unavailable(fmt::format("trust store provisioning: {}: {}", step, text));
  };
  {
    files::UniqueFd fd(
        ::open(stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, document_mode));
    if (!fd.valid()) return std::unexpected(provisioning("stage", errno_text(errno)));
    auto written = write_all(fd.get(), *bytes);
    // Synced before the link, so the contents are on disk before the name is published.
    if (written) written = fsync_retry(fd.get());
    if (!written) {
      ::unlink(stage.c_str());
      return std::unexpected(provisioning("stage", written.error()));
    }
  }
  // link fails with EEXIST when anything stands at the path, unlike rename, which would replace
  // it; errno is captured before unlink can change it.
  const int linked = ::link(stage.c_str(), path.c_str());
  const int code = errno;
  ::unlink(stage.c_str());
  if (linked != 0) {
    // Another process or an earlier file holds the path, which means this call did not create it,
    // not that it failed.
    if (code == EEXIST) return false;
    return std::unexpected(provisioning("publish", errno_text(code)));
  }
  return true;
}

}  // namespace

std::filesystem::path unique_stage_path(const std::filesystem::path& path) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Clamped at zero so a clock set before the epoch never puts a negative number in the name.
  const auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  // A path ending in a separator has no filename, so the store's own name is used.
  std::string name = path.has_filename() ? path.filename().string() : std::string(store_file_name);
  return path.parent_path() / fmt::format("{}.tmp.{}-{}", name, ::getpid(), nanos);
}

std::expected<void, std::string> RealStoreFs::write_tmp(const std::filesystem::path& path,
                                                        std::string_view bytes) {
  files::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, document_mode));
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  return write_all(fd.get(), bytes);
}

// Reopened by path because write_tmp closed its descriptor when it returned.
std::expected<void, std::string> RealStoreFs::sync_tmp(const std::filesystem::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  return fsync_retry(fd.get());
}

std::expected<void, std::string> RealStoreFs::commit_tmp(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) {
  // The stage lies beside the target, so the rename stays in one directory and replaces any
  // existing store in a single step.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Syncing the directory makes the rename itself durable; a bare file name has no parent, so "." is
// used.
std::expected<void, std::string> RealStoreFs::sync_parent(const std::filesystem::path& path) {
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  files::UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  return fsync_retry(fd.get());
}

TrustStoreCore TrustStoreCore::genesis(TrustAnchor anchor) {
  TrustStoreCore store;
  store.anchor = std::move(anchor);
  return store;
}

std::expected<TrustStoreCore, TrustError> TrustStoreCore::load_document(
    const std::filesystem::path& path) {
  auto bytes = read_bounded(path, store_size_limit);
  if (!bytes) {
    const auto& e = bytes.error();
    switch (e.failure) {
      case ReadFailure::absent:
        return std::unexpected(TrustError::no_trust_anchor());
      case ReadFailure::too_large:
        return std::unexpected(unavailable(fmt::format(
            "trust store of {} bytes exceeds the {} byte limit", e.size, store_size_limit)));
      case ReadFailure::other:
        break;
    }
    return std::unexpected(unavailable("trust store read failed: " + e.text));
  }
  // The records are strict, so an unknown member fails here as corrupt.
  auto document = codec::from_text<PersistedTrustStore>(*bytes);
  if (!document)
    return std::unexpected(unavailable("trust store is corrupt or has an unknown schema"));
  if (document->schema != store_schema) {
    return std::unexpected(unavailable("trust store has an unknown schema version"));
  }
  // A stored anchor must pass the same key-id and curve-point checks as a new one.
  auto anchor = TrustAnchor::make(document->anchor.key_id, document->anchor.public_key_hex,
                                  document->anchor.version);
  if (!anchor) return std::unexpected(unavailable("trust store anchor is invalid"));
  TrustStoreCore store;
  store.anchor = std::move(*anchor);
  // The floors, transitions, retired anchors and news authorities are taken as decoded, without
  // further checks.
  store.catalog_sequence_floor = document->catalog_sequence_floor;
  store.manifest_floors = std::move(document->manifest_floors);
  store.launcher_floors = std::move(document->launcher_floors);
  store.transitions = std::move(document->transitions);
  store.retired_anchors = std::move(document->retired_anchors);
  store.news_authorities = std::move(document->news_authorities);
  return store;
}

std::expected<std::string, TrustError> TrustStoreCore::persisted_bytes() const {
  const PersistedTrustStore document{store_schema,    anchor,          catalog_sequence_floor,
                                     manifest_floors, launcher_floors, transitions,
                                     retired_anchors, news_authorities};
  return codec::to_text(document);
}

std::expected<void, TrustError> TrustStoreCore::save_to(const std::filesystem::path& path) const {
  RealStoreFs fs;
  return save_with_fs(path, fs);
}

std::expected<void, TrustError> TrustStoreCore::save_with_fs(const std::filesystem::path& path,
                                                             StoreFs& fs) const {
  // If serializing or reading fails here, the full write path runs and reports any error;
  // identical bytes return with nothing written and no directory sync.
  if (auto bytes = persisted_bytes()) {
    auto current = read_bounded(path, store_size_limit);
    if (current && *current == *bytes) return {};
  }
  auto bytes = persisted_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  const auto stage = unique_stage_path(path);
  // Each failure before the commit removes the stage so no temporary file is left behind.
  if (auto r = fs.write_tmp(stage, *bytes); !r) {
    ::unlink(stage.c_str());
    return std::unexpected(unavailable("trust store stage failed: " + r.error()));
  }
  if (auto r = fs.sync_tmp(stage); !r) {
    ::unlink(stage.c_str());
    return std::unexpected(unavailable("trust store file sync failed: " + r.error()));
  }
  if (auto r = fs.commit_tmp(stage, path); !r) {
    ::unlink(stage.c_str());
    return std::unexpected(unavailable("trust store commit failed: " + r.error()));
  }
  // By this point the new store is already in place; an error here only means its rename may not
  // be durable.
  if (auto r = fs.sync_parent(path); !r) {
    return std::unexpected(unavailable("trust store directory sync failed: " + r.error()));
  }
  return {};
}

std::expected<ProductionTrustStore, TrustError> ProductionTrustStore::open(
    const std::filesystem::path& data_root) {
  const auto path = data_root / store_file_name;
  auto store = TrustStoreCore::load_document(path);
  if (!store) return std::unexpected(store.error());
  return ProductionTrustStore{std::move(*store), path};
}

std::expected<bool, TrustError> ProductionTrustStore::provision_if_absent(
    const std::filesystem::path& data_root) {
  const auto path = data_root / store_file_name;
  struct stat st {};
  // lstat does not follow a link, so a link, a directory or a corrupt file at the path each return
  // false untouched.
  if (::lstat(path.c_str(), &st) == 0) return false;
  std::error_code ec;
  // A failure here is left in ec, which also skips the mkdir.
  if (data_root.has_parent_path()) std::filesystem::create_directories(data_root.parent_path(), ec);
  // EEXIST is accepted only when stat, following links, finds a directory; any other errno, or a
  // non-directory, becomes the error.
  if (!ec && ::mkdir(data_root.c_str(), data_root_mode) != 0) {
    const int code = errno;
    struct stat root_st {};
    const bool is_dir = ::stat(data_root.c_str(), &root_st) == 0 && S_ISDIR(root_st.st_mode);
    if (code != EEXIST || !is_dir) ec = std::error_code(code, std::generic_category());
  }
  if (ec) {
    return std::unexpected(unavailable(
        fmt::format("trust store provisioning: {}: {}", "data directory", ec.message())));
  }
  // Returns false when another process published between the lstat and the link.
  return publish_genesis(path);
}

}  // namespace launcher::trust
