/*
 * Reads fixed-size fields and byte runs from a span, moving the position forward only after a read
 * is known to fit.
 */
#include "patch/cursor.hpp"

#include <fmt/format.h>

#include <limits>

namespace launcher::patch {

std::expected<std::span<const std::uint8_t>, PatchError> Cursor::take(std::uint64_t count,
                                                                      std::string_view label) {
  // Checked first so that position_ + count below cannot wrap around.
  if (count > std::numeric_limits<std::size_t>::max() - position_) {
    return refuse(PatchErrorKind::Malformed, fmt::format("{} offset overflow", label));
  }
  if (position_ + count > bytes_.size()) {
    return refuse(PatchErrorKind::Malformed, fmt::format("truncated patch ({})", label));
  }
  // The run is a view into the cursor's bytes, not a copy, so it stays valid only as long as they
  // do.
  auto run = bytes_.subspan(position_, static_cast<std::size_t>(count));
  position_ += static_cast<std::size_t>(count);
  return run;
}

std::expected<std::uint8_t, PatchError> Cursor::u8(std::string_view label) {
  auto run = take(1, label);
  if (!run) return std::unexpected(std::move(run.error()));
  return (*run)[0];
}

template <typename Word>
std::expected<Word, PatchError> Cursor::big_endian(std::string_view label) {
  auto run = take(sizeof(Word), label);
  if (!run) return std::unexpected(std::move(run.error()));
  Word value = 0;
  // Most significant byte first: bytes 00 00 01 02 read as a u32 give 258.
  for (std::uint8_t byte : *run) value = static_cast<Word>((value << 8) | byte);
  return value;
}

std::expected<std::uint32_t, PatchError> Cursor::u32_be(std::string_view label) {
  return big_endian<std::uint32_t>(label);
}

std::expected<std::uint64_t, PatchError> Cursor::u64_be(std::string_view label) {
  return big_endian<std::uint64_t>(label);
}

}  // namespace launcher::patch
