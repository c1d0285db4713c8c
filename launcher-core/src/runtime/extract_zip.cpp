// The ZIP branch of runtime extraction: the archive is read whole into memory and walked in
// central-directory order with libzip.
#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <optional>
#include <vector>

#include "files/cap_dir_files.hpp"
#include "runtime/extract.hpp"
#include "runtime/member_writer.hpp"

namespace launcher::runtime {
namespace {

// 1 GiB: the largest staged ZIP accepted, since the whole file is held in memory.
constexpr std::uint64_t zip_archive_size_limit = 1'073'741'824;
// Host codes from the ZIP "version made by" field: 0 for MS-DOS attributes, 3 for Unix, whose mode
// sits in the upper 16 bits of the external attributes.
constexpr std::uint8_t zip_host_dos = 0;
constexpr std::uint8_t zip_host_unix = 3;

// unique_ptr deleter. zip_discard closes a read-only archive without writing anything back.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
// unique_ptr deleter for a member stream opened by zip_fopen_index.
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::unexpected<CoreError> zip_io(std::string text) {
  return std::unexpected(CoreError::io(std::move(text)));
}

// Loads the archive into a vector sized from fstat plus one byte, then trims it to what was read.
// Example: st_size 1,000 gives a 1,001-byte vector; a 1,000-byte read followed by end of file
// leaves 1,000 bytes.
std::expected<std::vector<std::uint8_t>, CoreError> read_whole_archive(const files::CapDir& work) {
  auto file = files::open_checked(work, staged_archive_name, false);
  if (!file) return zip_io(fmt::format("staged archive open failed: {}", file.error().text()));
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) {
    return zip_io(
        fmt::format("staged archive read failed: {}", files::IoError::last_os_error().text()));
  }
  // A size above the limit is refused before any memory is allocated.
  if (static_cast<std::uint64_t>(status.st_size) > zip_archive_size_limit) {
    return zip_io("staged archive exceeds the size limit");
  }
  // One byte more than the limit is read, so a file that grew since is still caught.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // Each read asks for at most 1 GiB at a time.
    auto n = ::read(file->get(), bytes.data() + filled,
                    std::min<std::size_t>(bytes.size() - filled, std::size_t{1} << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return zip_io(
          fmt::format("staged archive read failed: {}", files::IoError::last_os_error().text()));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    // The buffer grows by 64 KiB only while the bytes read are still within the limit. Once past
    // it, the loop stops at the buffer's end and the check below refuses.
    if (filled == bytes.size() && filled <= zip_archive_size_limit)
      bytes.resize(filled + 64 * 1024);
  }
  bytes.resize(filled);
  if (bytes.size() > zip_archive_size_limit) return zip_io("staged archive exceeds the size limit");
  return bytes;
}

// Absolute, holding a NUL, or climbing above its start through '..' ('.' counts for nothing).
bool unsafe_zip_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return true;
  // Depth is the count of named parts minus '..' parts, taken left to right, and going below zero
  // at any point is unsafe. Example: "a/../b" goes 1, 0, 1 and passes, while "a/../../b" reaches
  // -1. Empty parts from "//" or a trailing '/' are ignored.
  std::int64_t depth = 0;
  std::size_t start = 0;
  // The "<=" makes the loop visit the part after the last '/', even an empty one. Start passes the
  // size only after that part.
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    auto part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return true;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return false;
}

// The Unix mode a member records in its external attributes, if any.
std::optional<std::uint32_t> recorded_zip_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  // A failed lookup, or attributes that are all zero, gives nothing, so the member gets the
  // default mode.
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0 ||
      attributes == 0) {
    return std::nullopt;
  }
  // Unix hosts keep the full st_mode, type bits included, in the upper half.
  if (host == zip_host_unix) return attributes >> 16;
  if (host == zip_host_dos) {
    // DOS bit 0x10 marks a directory (040775); anything else is a regular file (0100664). A
    // read-only DOS file (bit 0x01) thus becomes 0100444.
    std::uint32_t mode = (attributes & 0x10) != 0 ? 040775u : 0100664u;
    // Read-only: the write bits go, the file type stays.
    if ((attributes & 0x01) != 0) mode &= ~0222u;
    return mode;
  }
  return std::nullopt;
}

}  // namespace

// The buffer source is created with freep 0, so libzip does not take ownership of the memory. The
// bytes vector is declared before archive, so it is destroyed after it.
std::expected<void, CoreError> extract_zip(const files::CapDir& work, std::string_view operation_id,
                                           const std::atomic<bool>& cancel,
                                           const SyncHook& sync_hook) {
  auto bytes = read_whole_archive(work);
  if (!bytes) return std::unexpected(bytes.error());
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  std::unique_ptr<zip_t, ZipDiscard> archive;
  if (source != nullptr) {
    // On success the archive owns the source; on failure the source is still the caller's and is
    // freed here.
    archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) zip_source_free(source);
  }
  if (!archive) {
    auto text = std::string(zip_error_strerror(&error));
    zip_error_fini(&error);
    return zip_io(fmt::format("zip open failed: {}", text));
  }
  zip_error_fini(&error);

  // Entries are visited in central-directory index order.
  auto count = zip_get_num_entries(archive.get(), 0);
  std::uint64_t file_index = 0;
  std::uint64_t running_total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    // Polled once per entry, directories included.
    if (cancel.load()) return std::unexpected(CoreError::cancelled(std::string(operation_id)));
    std::unique_ptr<zip_file_t, ZipFileClose> member_file(zip_fopen_index(archive.get(), index, 0));
    zip_stat_t status;
    zip_stat_init(&status);
    const char* stored_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
    // Opening the stream, reading the name and the stat must all succeed. The error text is the
    // archive's last error.
    if (!member_file || stored_name == nullptr ||
        zip_stat_index(archive.get(), index, 0, &status) != 0) {
      return zip_io(fmt::format("zip entry unreadable: {}",
                                zip_error_strerror(zip_get_error(archive.get()))));
    }
    std::string_view stored(stored_name);
    // The safety test runs on the stored name, before backslashes are turned into slashes.
    if (unsafe_zip_name(stored))
      return zip_io(fmt::format("refusing unsafe zip member '{}'", stored));
    // A trailing slash or backslash marks a directory. The slash left after forming is dropped, so
    // the policy sees "bin", not "bin/".
    bool directory = stored.ends_with('/') || stored.ends_with('\\');
    auto name = form_member_name(stored);
    if (directory && name.ends_with('/')) name.pop_back();
    if (auto admitted = admit_member_name(name); !admitted) return admitted;
    auto mode = recorded_zip_mode(archive.get(), index);
    // A recorded mode must carry the type that matches the entry: 040000 for a directory, 0100000
    // for a file. A symlink (0120000) is refused. Entries with no recorded mode pass, typed by
    // their name alone.
    if (mode && (*mode & 0170000u) != (directory ? 0040000u : 0100000u)) {
      return zip_io(fmt::format("refusing non-regular zip member '{}' (mode {:o})", name, *mode));
    }
    if (directory) {
      if (auto made = make_member_dir(work, name); !made) return made;
      continue;
    }
    // status.size is the uncompressed size. The mode may keep type bits or be 0; finish_member
    // masks it to 0777 or defaults it to 0644.
    MemberInfo member{name, status.size, mode.value_or(0)};
    MemberDataReader read =
        [&member_file](std::span<std::uint8_t> out) -> std::expected<std::size_t, std::string> {
      // zip_fread yields decompressed bytes. A negative count becomes the member stream's error
      // text.
      auto n = zip_fread(member_file.get(), out.data(), out.size());
      if (n < 0) return std::unexpected(zip_error_strerror(zip_file_get_error(member_file.get())));
      return static_cast<std::size_t>(n);
    };
    auto written = write_file_member({.work = work,
                                      .member = member,
                                      .file_index = file_index,
                                      .running_total = running_total,
                                      .kind = "zip",
                                      .read = read,
                                      .sync_hook = sync_hook});
    if (!written) return written;
    // Only written file members count toward the file limit.
    ++file_index;
  }
  return {};
}

}  // namespace launcher::runtime
