// Bytes held in memory in one buffer that grows as bytes are added, such as a file read whole.
//
// A buffer of 2 MiB or more is an anonymous mapping of its own, aligned to and advised for
// transparent huge pages: filling it, and handing it to the kernel again (writing it to a file),
// then costs one page fault and one mapping per 2 MiB instead of one per 4 KiB, where faults can
// cost more than the copies when hundreds of megabytes are read, held and written. Smaller buffers
// live on the heap. Where the kernel gives no huge pages the mapping works with ordinary ones.
//
// Threads: a value; one thread uses it at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace launcher::files {

class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(HeldBytes&& other) noexcept;
  HeldBytes& operator=(HeldBytes&& other) noexcept;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes();

  // Room for `capacity` bytes in all, the held bytes kept. False, with nothing changed, when the
  // memory cannot be had.
  [[nodiscard]] bool reserve(std::size_t capacity);

  // The room after the held bytes; `take(count)` holds the first `count` bytes written there.
  std::span<char> spare() { return {data_ + size_, capacity_ - size_}; }
  void take(std::size_t count) { size_ += count; }

  // Holds a copy of `bytes` after the held ones, growing the buffer as needed; false, with
  // nothing changed, when the memory cannot be had.
  [[nodiscard]] bool append(std::string_view bytes);

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: held bytes read as a view
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Drops the held bytes and keeps the room, so the buffer can be filled again without new memory.
  void clear() { size_ = 0; }

  friend bool operator==(const HeldBytes& held, std::string_view bytes) {
    return held.view() == bytes;
  }

 private:
  void release();

  std::unique_ptr<char[]> heap_;
  std::size_t mapped_ = 0;  // the mapping's length; 0 when the bytes are on the heap
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace launcher::files
