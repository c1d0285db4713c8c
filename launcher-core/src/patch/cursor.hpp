// A bounded reader over the patch stream or the delta: big-endian integers and byte runs, each
// read naming the field it reads so that a refusal says which field was cut short.
//
// A view: the bytes must outlive the cursor. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "patch/patch_error.hpp"

namespace launcher::patch {

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Each read refuses with `Malformed` "{label} offset overflow" or "truncated patch ({label})"
  // and then leaves the position where it was.
  std::expected<std::uint8_t, PatchError> u8(std::string_view label);
  std::expected<std::uint32_t, PatchError> u32_be(std::string_view label);
  std::expected<std::uint64_t, PatchError> u64_be(std::string_view label);
  // The next `count` bytes, as a view into the cursor's bytes.
  std::expected<std::span<const std::uint8_t>, PatchError> take(std::uint64_t count,
                                                                std::string_view label);

  std::size_t position() const { return position_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  template <typename Word>
  std::expected<Word, PatchError> big_endian(std::string_view label);

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace launcher::patch
