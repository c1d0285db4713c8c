/*
 * Turns an in-memory self-update payload archive into named members and writes them into a staging
 * tree. Windows payloads are read as zip through libzip, and all others as gzip tar through
 * TarReader. Both readers feed a PayloadList, which normalises names, refuses absolute,
 * parent-traversing and duplicate names, and enforces the member-count and content-byte limits.
 * finish refuses an empty list. materialize_members then clears the tree, writes each member
 * without following a final symlink, sets its mode from payload_member_mode and syncs the tree.
 */
#include "selfupdate/payload_archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <span>
#include <unordered_set>

#include "archive/tar_reader.hpp"
#include "files/unique_fd.hpp"
#include "selfupdate/durable_commit.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::selfupdate {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t payload_read_buffer = 32'768;
// For Unix-host zip entries, the upper 16 bits of the external attributes hold the file mode. This
// mask keeps its type bits, and 0xA000 is the symlink type.
constexpr std::uint32_t zip_file_type_mask = 0xF000;
constexpr std::uint32_t zip_symlink_type = 0xA000;
constexpr std::uint8_t zip_unix_host = 3;

CoreError payload_rejected(std::string_view detail) {
  return CoreError::invalid_argument("apply_self_update",
                                     fmt::format("payload archive rejected: {}", detail));
}

std::string backslashes_to_slashes(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The list under construction: name rules, duplicates and the limits.
class PayloadList {
 public:
  // The normalised name, or the refusal. `declared` is the member's size before its content is
  // read, so an oversized member is refused without being held.
  std::expected<std::string, CoreError> admit(const std::string& raw, std::uint64_t declared) {
    // Both extractors turn backslashes into slashes first, so a leading backslash is only seen
    // from other callers.
    if (raw.empty() || raw.front() == '/' || raw.front() == '\\') {
      return std::unexpected(payload_rejected(fmt::format("absolute entry '{}'", raw)));
    }
    std::vector<std::string_view> parts;
    std::string_view rest(raw);
    // Example: "./a//b/./c" becomes "a/b/c". "a/../b" is refused outright, since ".." is never
    // resolved.
    while (true) {
      const auto slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      if (part == "..") {
        return std::unexpected(payload_rejected(fmt::format("parent traversal in '{}'", raw)));
      }
      if (!part.empty() && part != ".") parts.push_back(part);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // A name such as "./" or "//" has no components left and is refused.
    if (parts.empty()) {
      return std::unexpected(payload_rejected(fmt::format("empty normalized entry '{}'", raw)));
    }
    std::string name;
    for (auto part : parts) {
      if (!name.empty()) name.push_back('/');
      name.append(part);
    }
    // Duplicates are compared after normalisation, so "a/b" and "./a/b" collide. Only appended
    // members are in seen_.
    if (seen_.contains(name)) {
      return std::unexpected(payload_rejected(fmt::format("duplicate entry '{}'", name)));
    }
    // Written as a subtraction so that a huge declared size cannot overflow total_ plus declared.
    // A new member is refused once the count already equals the limit.
    if (members_.size() >= payload_member_limit || declared > payload_content_limit - total_) {
      return std::unexpected(payload_rejected("extraction cap exceeded"));
    }
    return name;
  }
  // Content read after admission: at most the remaining budget plus one byte.
  std::uint64_t remaining() const { return payload_content_limit - total_; }
  std::expected<void, CoreError> append(std::string name, std::string bytes) {
    // The bytes actually read are checked again, because a declared size can understate them; zip
    // entries without a known size declare zero.
    if (bytes.size() > remaining())
      return std::unexpected(payload_rejected("extraction cap exceeded"));
    total_ += bytes.size();
    seen_.insert(name);
    members_.push_back({std::move(name), std::move(bytes)});
    return {};
  }
  // Callable only on an rvalue, since it moves the member list out.
  std::expected<std::vector<PayloadMember>, CoreError> finish() && {
    if (members_.empty()) return std::unexpected(payload_rejected("archive holds no files"));
    return std::move(members_);
  }

 private:
  std::vector<PayloadMember> members_;
  std::unordered_set<std::string> seen_;
  std::uint64_t total_ = 0;
};

std::expected<std::vector<PayloadMember>, CoreError> extract_gzip_tar(std::string_view archive) {
  archive::TarReader reader(archive::GzipStream::over_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size())));
  PayloadList list;
  std::vector<std::uint8_t> buffer(payload_read_buffer);
  for (;;) {
    auto next = reader.next();
    // A reader error refuses the whole archive; an empty result marks the end of entries.
    if (!next)
      return std::unexpected(payload_rejected(fmt::format("tar entry failed: {}", next.error())));
    if (!*next) break;
    const archive::TarEntry& entry = **next;
    using archive::TarEntryType;
    // Directories are skipped; the directories a member needs are created when it is written.
    if (entry.type == TarEntryType::Directory) continue;
    if (entry.type == TarEntryType::Link || entry.type == TarEntryType::Symlink) {
      return std::unexpected(payload_rejected("link entry in tar"));
    }
    if (entry.type != TarEntryType::Regular) {
      return std::unexpected(payload_rejected(
          fmt::format("non-file tar entry ({})", archive::tar_entry_type_name(entry.type_flag))));
    }
    if (!entry.size) {
      return std::unexpected(payload_rejected("tar entry body failed: unreadable size field"));
    }
    // The tar path is decoded lossily as UTF-8 before its backslashes are replaced and the name is
    // admitted.
    auto name = list.admit(backslashes_to_slashes(text::utf8_lossy(entry.path)), *entry.size);
    if (!name) return std::unexpected(name.error());
    std::string bytes;
    // The reservation is capped at one buffer so that a large declared size does not allocate up
    // front.
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*entry.size, buffer.size())));
    for (;;) {
      auto n = reader.read_data(buffer);
      if (!n) {
        return std::unexpected(
            payload_rejected(fmt::format("tar entry body failed: {}", n.error())));
      }
      if (*n == 0) break;
      bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    // The body must match the declared size exactly. With admission checked on that size, this
    // bounds what a tar member may hold.
    if (bytes.size() != *entry.size) {
      return std::unexpected(payload_rejected(
          fmt::format("tar entry body failed: member data ends after {} of {} bytes", bytes.size(),
                      *entry.size)));
    }
    if (auto added = list.append(std::move(*name), std::move(bytes)); !added) {
      return std::unexpected(added.error());
    }
  }
  return std::move(list).finish();
}

struct PayloadZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct PayloadZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::expected<std::vector<PayloadMember>, CoreError> extract_zip(std::string_view archive) {
  zip_error_t error;
  zip_error_init(&error);
  // The final argument 0 tells libzip not to free the archive bytes, which stay owned by the
  // caller's view.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  std::unique_ptr<zip_t, PayloadZipDiscard> zip;
  if (source != nullptr) {
    zip.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    // When the open fails, the source still belongs to this code and is freed here; on success the
    // zip handle owns it.
    if (!zip) zip_source_free(source);
  }
  if (!zip) {
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(payload_rejected(fmt::format("zip open failed: {}", text)));
  }
  zip_error_fini(&error);
  PayloadList list;
  std::vector<char> buffer(payload_read_buffer);
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t status;
    zip_stat_init(&status);
    if (zip_stat_index(zip.get(), index, 0, &status) != 0 || status.name == nullptr) {
      return std::unexpected(payload_rejected(
          fmt::format("zip entry read failed: {}", zip_error_strerror(zip_get_error(zip.get())))));
    }
    const std::string stored = status.name;
    // Stored names ending in '/' are directory entries and are skipped.
    if (stored.ends_with('/')) continue;
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    // Symlinks are detected only from Unix-host attributes. When the attributes cannot be read,
    // the entry is not treated as a link.
    if (zip_file_get_external_attributes(zip.get(), index, 0, &host, &attributes) == 0 &&
        host == zip_unix_host && ((attributes >> 16) & zip_file_type_mask) == zip_symlink_type) {
      return std::unexpected(payload_rejected(fmt::format("link entry '{}'", stored)));
    }
    // Without a valid size in the header the entry declares zero, and the read allowance below
    // bounds it instead.
    const std::uint64_t declared = (status.valid & ZIP_STAT_SIZE) != 0 ? status.size : 0;
    auto name = list.admit(backslashes_to_slashes(stored), declared);
    if (!name) return std::unexpected(name.error());
    std::unique_ptr<zip_file_t, PayloadZipFileClose> file(zip_fopen_index(zip.get(), index, 0));
    if (!file) {
      return std::unexpected(payload_rejected(
          fmt::format("zip entry read failed: {}", zip_error_strerror(zip_get_error(zip.get())))));
    }
    // Whatever the header declares, never more than the budget plus one byte is held.
    const std::uint64_t allowance = list.remaining() + 1;
    std::string bytes;
    // Example: with 100 bytes of budget left, the allowance is 101. Reading 101 bytes makes append
    // refuse the entry, so an understated size is still caught.
    while (bytes.size() < allowance) {
      const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), allowance - bytes.size());
      const zip_int64_t n = zip_fread(file.get(), buffer.data(), want);
      if (n < 0) {
        return std::unexpected(payload_rejected(fmt::format(
            "zip entry body failed: {}", zip_error_strerror(zip_file_get_error(file.get())))));
      }
      if (n == 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (auto added = list.append(std::move(*name), std::move(bytes)); !added) {
      return std::unexpected(added.error());
    }
  }
  return std::move(list).finish();
}

}  // namespace

unsigned payload_member_mode(std::string_view name) {
  // Members whose names end in one of the three executable suffixes get 0755; every other member
  // gets 0644.
  const bool executable = name.ends_with("MacOS/ostrel-launcher") ||
                          name.ends_with("ostrel-games-launcher") || name.ends_with(".AppImage");
  return executable ? 0755 : 0644;
}

std::expected<std::vector<PayloadMember>, CoreError> extract_payload_archive(
    std::string_view archive, catalog::OsName os) {
  // The archive format follows the target OS alone, not the archive's contents.
  if (os == catalog::OsName::windows) return extract_zip(archive);
  return extract_gzip_tar(archive);
}

std::expected<void, CoreError> materialize_members(const fs::path& tree,
                                                   const std::vector<PayloadMember>& members) {
  std::error_code ec;
  // Any previous tree is removed first, so members from an earlier attempt do not remain. A
  // missing tree is not an error.
  fs::remove_all(tree, ec);
  if (ec) {
    return std::unexpected(
        CoreError::io(fmt::format("stale staging dir remove failed at {}: {}", tree.string(),
                                  system_error_text(ec.value()))));
  }
  for (const auto& member : members) {
    const fs::path path = tree / member.name;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          CoreError::io(fmt::format("staging parents failed at {}: {}", path.parent_path().string(),
                                    system_error_text(ec.value()))));
    }
    // O_NOFOLLOW refuses to write through a symlink at the final component. O_TRUNC empties any
    // existing file at that path.
    files::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    auto write_failed = [&](int code) {
      return std::unexpected(CoreError::io(
          fmt::format("staging write failed at {}: {}", path.string(), system_error_text(code))));
    };
    if (!fd.valid()) return write_failed(errno);
    std::size_t done = 0;
    // Short writes continue from where they stopped, and EINTR retries the same write.
    while (done < member.bytes.size()) {
      const ssize_t n = ::write(fd.get(), member.bytes.data() + done, member.bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return write_failed(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    (void)::fchmod(fd.get(), payload_member_mode(member.name));
  }
  // Success depends on sync_tree after every member is written.
  return sync_tree(tree);
}

}  // namespace launcher::selfupdate
