// Bytes held in memory in an anonymous memory file, for many megabytes that are held a while and
// then written to files: the kernel copies them in (`append`) and out (`copy_to`) and they are
// never mapped. Filling fresh mapped memory costs a page fault per page, and on some machines
// (virtual ones handing freed memory back to their host) far more than the copy; a memory file
// takes its pages inside the kernel as a file's cache does.
//
// The file grows at its end; each caller keeps the `Range` of the bytes it appended, and lets a
// range go (`release`) once its bytes are no longer needed, so one file serves many holders.
// Threads: a value; one thread uses it at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "files/io_error.hpp"
#include "files/unique_fd.hpp"

namespace launcher::files {

class MemoryFile {
 public:
  struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  // An empty memory file; `name` shows only in the process's descriptor list.
  static IoResult<MemoryFile> create(const char* name);

  std::uint64_t size() const { return size_; }

  // Holds `bytes` after the held ones; on failure the file holds what it held before.
  IoResult<void> append(std::string_view bytes);

  // Drops every byte from `size` on (bytes appended for something that came to nothing).
  void truncate(std::uint64_t size);

  // Writes the range's bytes to `fd` at its position, resuming short writes and signals. The kernel
  // copies them where the target allows it; elsewhere they are read out and written.
  IoResult<void> copy_to(int fd, Range range) const;

  // Gives back the memory of the range; reading it afterwards gives zeros. Best effort: where the
  // kernel cannot, the memory is given back when the file is dropped.
  void release(Range range);

 private:
  explicit MemoryFile(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace launcher::files
