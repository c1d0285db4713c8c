/*
 * Sniffs the staged archive's first four bytes to pick an extraction branch, and holds the
 * gzip-tar branch plus the limit, name and finishing checks that both branches share.
 * extract_archive opens "archive.bin" once to read its magic, then hands the work directory to
 * extract_zip or extract_gzip_tar, which reopens the file and reads it from its start. Each tar
 * entry is named and admitted by the name policy. It then becomes either a directory or a call to
 * write_file_member, which calls back into check_member_limits and finish_member here. The file
 * index and running total live in the branch's loop and are passed through every file member in
 * stream order.
 */
#include "runtime/extract.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>

#include "archive/tar_reader.hpp"
#include "catalog/file_names.hpp"
#include "files/cap_dir_files.hpp"
#include "platform/full_flush.hpp"
#include "runtime/member_writer.hpp"

namespace launcher::runtime {
namespace {

// The command that every limit and name refusal is reported under, as an InvalidArgument.
constexpr std::string_view runtime_command = "resolve_runtime";
// At most this many file members. Directories never advance the file index, so they are not
// counted.
constexpr std::uint64_t member_count_limit = 10'000;
// 1 GiB: the largest declared size of a single file member.
constexpr std::uint64_t member_size_limit = 1'073'741'824;
// 4 GiB: the cap on the sum of declared file sizes across the whole archive.
constexpr std::uint64_t output_size_limit = 4'294'967'296;

// Wraps a message as InvalidArgument under resolve_runtime, ready to be returned from any function
// yielding std::expected.
std::unexpected<CoreError> runtime_refusal(std::string message) {
  return std::unexpected(
      CoreError::invalid_argument(std::string(runtime_command), std::move(message)));
}

// Each call opens its own descriptor, so the magic sniff and the tar branch both start at offset
// 0.
std::expected<files::UniqueFd, CoreError> open_staged_archive(const files::CapDir& work) {
  auto file = files::open_checked(work, staged_archive_name, false);
  if (!file) {
    return std::unexpected(
        CoreError::io(fmt::format("staged archive open failed: {}", file.error().text())));
  }
  return std::move(*file);
}

enum class ArchiveKind { GzipTar, Zip };

// Reads exactly four bytes, retrying on EINTR and on short reads. An end of file before four bytes
// is an Io read failure, not a refusal. Two bytes decide gzip-tar, while ZIP needs the full
// local-header signature. An empty ZIP, which starts with an end-of-central-directory record, is
// therefore refused as a magic mismatch.
std::expected<ArchiveKind, CoreError> staged_archive_kind(const files::CapDir& work) {
  auto file = open_staged_archive(work);
  if (!file) return std::unexpected(file.error());
  std::array<std::uint8_t, 4> magic{};
  std::size_t filled = 0;
  while (filled < magic.size()) {
    auto n = ::read(file->get(), magic.data() + filled, magic.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes is end of file, reported with its own text; a negative count carries the OS
    // error.
    if (n <= 0) {
      auto text = n < 0 ? files::IoError::last_os_error().text()
                        : std::string("the archive holds fewer than 4 bytes");
      return std::unexpected(CoreError::io(fmt::format("staged archive read failed: {}", text)));
    }
    filled += static_cast<std::size_t>(n);
  }
  if (magic[0] == 0x1f && magic[1] == 0x8b) return ArchiveKind::GzipTar;
  if (magic == std::array<std::uint8_t, 4>{'P', 'K', 0x03, 0x04}) return ArchiveKind::Zip;
  return runtime_refusal("runtime archive is neither gzip-tar nor zip (magic mismatch)");
}

// Walks tar entries in stream order. A successful read that yields no entry marks the end, and
// that is the only success exit.
std::expected<void, CoreError> extract_gzip_tar(const files::CapDir& work,
                                                std::string_view operation_id,
                                                const std::atomic<bool>& cancel,
                                                const SyncHook& sync_hook) {
  auto file = open_staged_archive(work);
  if (!file) return std::unexpected(file.error());
  archive::TarReader reader(archive::GzipStream::over_fd(file->get()));
  std::uint64_t file_index = 0;
  std::uint64_t running_total = 0;
  while (true) {
    auto header = reader.next();
    // The end of the archive is tested before the cancel flag, so a cancel raised after the last
    // member still ends in success.
    if (header && !*header) return {};
    // Polled once per entry, directories included, and ahead of the read-error check, so a
    // cancelled run reports Cancelled even on a broken stream.
    if (cancel.load()) return std::unexpected(CoreError::cancelled(std::string(operation_id)));
    if (!header) {
      return std::unexpected(
          CoreError::io(fmt::format("tar entry unreadable: {}", header.error())));
    }
    const archive::TarEntry& entry = **header;
    // Every entry, whatever its type, must pass the name policy before its type is looked at.
    auto name = form_member_name(entry.path);
    if (auto admitted = admit_member_name(name); !admitted) return admitted;
    // Directories are created and counted in neither the file index nor the running total.
    if (entry.type == archive::TarEntryType::Directory) {
      if (auto made = make_member_dir(work, name); !made) return made;
      continue;
    }
    // Links, devices and every other type are refused outright, naming the raw type flag.
    if (entry.type != archive::TarEntryType::Regular) {
      return std::unexpected(
          CoreError::io(fmt::format("refusing non-regular tar member '{}' ({})", name,
                                    archive::tar_entry_type_name(entry.type_flag))));
    }
    // An unreadable size is as large as can be, so the size limit refuses the member.
    MemberInfo member{name, entry.size.value_or(UINT64_MAX), entry.mode.value_or(0)};
    // Captures the reader by reference. It is called only by write_file_member below, within this
    // iteration, and pulls the current entry's data.
    MemberDataReader read = [&reader](std::span<std::uint8_t> out) {
      return reader.read_data(out);
    };
    auto written = write_file_member({.work = work,
                                      .member = member,
                                      .file_index = file_index,
                                      .running_total = running_total,
                                      .kind = "tar",
                                      .read = read,
                                      .sync_hook = sync_hook});
    if (!written) return written;
    // Only a written file member advances the index that check_member_limits compares against the
    // count limit.
    ++file_index;
  }
}

}  // namespace

// The archive is opened twice: here for the magic, then again by the chosen branch.
std::expected<void, CoreError> extract_archive(const files::CapDir& work,
                                               std::string_view operation_id,
                                               const std::atomic<bool>& cancel,
                                               const SyncHook& sync_hook) {
  auto kind = staged_archive_kind(work);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ArchiveKind::Zip) return extract_zip(work, operation_id, cancel, sync_hook);
  return extract_gzip_tar(work, operation_id, cancel, sync_hook);
}

// Delegates to the catalog's runtime file-name rules and rewraps their refusal under
// resolve_runtime.
std::expected<void, CoreError> validate_member_name(std::string_view name) {
  auto checked = catalog::validate_runtime_file_name(name);
  if (!checked) {
    return runtime_refusal(fmt::format("archive member rejected: {}", checked.error().message()));
  }
  return {};
}

std::expected<void, CoreError> check_member_limits(const MemberInfo& member,
                                                   std::uint64_t file_index,
                                                   std::uint64_t& running_total) {
  // The index counts members written before this one. Index 9,999, the 10,000th file, still
  // passes; index 10,000 is refused.
  if (file_index > member_count_limit - 1) {
    return runtime_refusal(
        fmt::format("runtime member count exceeds the {} file limit", member_count_limit));
  }
  if (member.size > member_size_limit) {
    return runtime_refusal(fmt::format("runtime member size {} exceeds the {} byte limit",
                                       member.size, member_size_limit));
  }
  // Tested before the addition, so running_total never wraps around.
  if (member.size > UINT64_MAX - running_total) {
    return runtime_refusal("runtime member sizes overflow the output accounting");
  }
  // The total is updated before it is compared. For example, 3.5 GiB so far plus a 1 GiB member
  // gives 4.5 GiB, which is over the limit.
  running_total += member.size;
  if (running_total > output_size_limit) {
    return runtime_refusal(fmt::format("runtime output {} exceeds the {} byte limit", running_total,
                                       output_size_limit));
  }
  return {};
}

std::expected<void, CoreError> finish_member(int fd, std::string_view name, std::uint32_t mode,
                                             const SyncHook& sync_hook) {
  // Set after writing, on the open file, so the umask does not reduce it; set-id and sticky bits
  // never reach disk.
  mode_t bits = mode != 0 ? static_cast<mode_t>(mode & 0777) : mode_t{0644};
  if (::fchmod(fd, bits) != 0) {
    return std::unexpected(CoreError::io(fmt::format("staged member mode failed for {}: {}", name,
                                                     files::IoError::last_os_error().text())));
  }
  // When a hook is set, the file itself is not flushed. The hook receives no descriptor.
  auto flushed = sync_hook ? sync_hook() : platform::full_flush(fd);
  if (!flushed) {
    return std::unexpected(CoreError::io(
        fmt::format("staged member sync failed for {}: {}", name, flushed.error().text())));
  }
  return {};
}

}  // namespace launcher::runtime
