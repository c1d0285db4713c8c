#include "files/memory_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "files/write_whole.hpp"

namespace launcher::files {
namespace {

// The most one call moves: sendfile takes no more than about 2 GiB at once.
constexpr std::uint64_t copy_step = std::uint64_t{1} << 30;
// The bytes read out at a time where the kernel cannot copy on its own.
constexpr std::uint64_t read_step = std::uint64_t{1} << 20;

// Copies `left` bytes from `from` onward in `source` to `fd` through a buffer.
IoResult<void> copy_by_reads(int fd, int source, off_t from, std::uint64_t left) {
  auto buffer = std::make_unique_for_overwrite<char[]>(std::min(left, read_step));
  while (left > 0) {
    const ssize_t got = ::pread(source, buffer.get(), std::min(left, read_step), from);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (got == 0) return std::unexpected(IoError::from_errno(EIO));  // held bytes gone
    if (auto put = write_whole_fd(fd, {buffer.get(), static_cast<std::size_t>(got)}); !put) {
      return put;
    }
    from += got;
    left -= static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

IoResult<MemoryFile> MemoryFile::create(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return MemoryFile(UniqueFd(fd));
}

IoResult<void> MemoryFile::append(std::string_view bytes) {
  std::uint64_t at = size_;
  while (!bytes.empty()) {
    const ssize_t put = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (put < 0) {
      if (errno == EINTR) continue;
      auto error = IoError::last_os_error();
      truncate(size_);
      return std::unexpected(std::move(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
    at += static_cast<std::uint64_t>(put);
  }
  size_ = at;
  return {};
}

void MemoryFile::truncate(std::uint64_t size) {
  if (size > size_) return;
  // Shrinking a memory file only fails on a bad descriptor, which this one cannot be.
  (void)::ftruncate(fd_.get(), static_cast<off_t>(size));
  size_ = size;
}

IoResult<void> MemoryFile::copy_to(int fd, Range range) const {
  if (range.offset > size_ || range.length > size_ - range.offset) {
    return std::unexpected(IoError::from_errno(EINVAL));
  }
  auto from = static_cast<off_t>(range.offset);
  std::uint64_t left = range.length;
  while (left > 0) {
    const ssize_t put = ::sendfile(fd, fd_.get(), &from, std::min(left, copy_step));
    if (put < 0) {
      if (errno == EINTR) continue;
      // A target the kernel will not copy into by itself (its file system has no splice write, or
      // it was opened to append) still takes ordinary writes.
      if (errno == EINVAL || errno == ENOSYS) return copy_by_reads(fd, fd_.get(), from, left);
      return std::unexpected(IoError::last_os_error());
    }
    if (put == 0) return std::unexpected(IoError::from_errno(EIO));  // held bytes gone
    left -= static_cast<std::uint64_t>(put);
  }
  return {};
}

void MemoryFile::release(Range range) {
  if (range.length == 0) return;
  (void)::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(range.offset), static_cast<off_t>(range.length));
}

}  // namespace launcher::files
