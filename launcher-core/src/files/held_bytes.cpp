/*
 * HeldBytes keeps its bytes in one buffer. `data_` points into either the heap array `heap_` or an
 * anonymous mapping of `mapped_` bytes, with `size_` bytes held out of `capacity_`. `reserve`
 * picks the kind of buffer by the requested capacity, and `append` grows the buffer through it.
 * `release` frees whichever buffer is held and zeroes every field, leaving the value empty.
 */
#include "files/held_bytes.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace launcher::files {
namespace {

constexpr std::size_t page_bytes = 4096;
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// round_up(5000, 4096) is 8192.
std::size_t round_up(std::size_t value, std::size_t unit) {
  return (value + unit - 1) / unit * unit;
}

// `length` bytes (a multiple of the page size) starting on a huge-page boundary, or null. The
// extra room mapped for the alignment is given back at once.
char* map_aligned(std::size_t length) {
  // One extra huge page guarantees an aligned run of `length` bytes inside the mapping. If the
  // mapping starts 4 KiB past a boundary, 2 MiB minus 4 KiB is unmapped in front and 4 KiB behind.
  const std::size_t span = length + huge_page_bytes;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const auto aligned = round_up(start, huge_page_bytes);
  const std::size_t head = aligned - start;
  if (head > 0) ::munmap(raw, head);
  if (const std::size_t tail = span - head - length; tail > 0) {
    ::munmap(reinterpret_cast<char*>(aligned + length), tail);
  }
  auto* data = reinterpret_cast<char*>(aligned);
  // Only a hint: without transparent huge pages the mapping serves with ordinary pages.
  (void)::madvise(data, length, MADV_HUGEPAGE);
  return data;
}

}  // namespace

HeldBytes::HeldBytes(HeldBytes&& other) noexcept
    : heap_(std::move(other.heap_)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
  // Without the guard, release would free the very buffer about to be taken.
  if (this != &other) {
    release();
    heap_ = std::move(other.heap_);
    mapped_ = std::exchange(other.mapped_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

HeldBytes::~HeldBytes() {
  release();
}

void HeldBytes::release() {
  if (mapped_ > 0) ::munmap(data_, mapped_);
  heap_.reset();
  mapped_ = 0;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool HeldBytes::reserve(std::size_t capacity) {
  // Never shrinks: a request at or below the current room changes nothing.
  if (capacity <= capacity_) return true;
  // Below 2 MiB, the heap buffer gets exactly the requested size.
  if (capacity < huge_page_bytes) {
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), data_, size_);
    heap_ = std::move(grown);
    data_ = heap_.get();
    capacity_ = capacity;
    return true;
  }
  // Rounded up to whole pages, so a request of 3 MiB plus 1 byte gives 3 MiB plus 4 KiB of
  // capacity.
  const std::size_t length = round_up(capacity, page_bytes);
  char* mapped = map_aligned(length);
  if (mapped == nullptr) return false;
  // The copy comes before release, which frees the old buffer and zeroes size_; `held` keeps the
  // count across it.
  if (size_ > 0) std::memcpy(mapped, data_, size_);
  const std::size_t held = size_;
  release();
  mapped_ = length;
  data_ = mapped;
  size_ = held;
  capacity_ = length;
  return true;
}

bool HeldBytes::append(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() > capacity_ - size_) {
    const std::size_t needed = size_ + bytes.size();
    if (needed < size_) return false;  // the sum wrapped
    // Grows at least to double the room: appending 10 bytes to 100 held in a capacity of 100
    // reserves 200.
    if (!reserve(std::max(needed, capacity_ * 2))) return false;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

}  // namespace launcher::files
