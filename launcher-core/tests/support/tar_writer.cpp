/*
 * Writes tar archives byte by byte for tests. add lays out one 512-byte header at fixed field
 * offsets from a TarMember, appends the data and pads it to a block; file, dir, long_name and pax
 * are shorthands over add. Members accumulate in order in bytes_. end appends the closing zero
 * blocks, and gzipped wraps whatever has been written so far, so calls go in archive order with
 * end last.
 */
#include "support/tar_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace launcher::testing {
namespace {

constexpr std::size_t tar_block_size = 512;

void put_text(std::string& block, std::size_t at, std::size_t width, std::string_view text) {
  // An overlong field fails the test but is still written, cut to width.
  EXPECT_LE(text.size(), width) << "tar field too long: " << text;
  std::memcpy(block.data() + at, text.data(), std::min(text.size(), width));
}

// Octal digits filling the field but its last byte, which stays NUL; base-256 when they do not fit.
void put_number(std::string& block, std::size_t at, std::size_t width, std::uint64_t value) {
  std::string digits(width - 1, '0');
  std::uint64_t rest = value;
  // Each pass writes the low three bits and shifts them out. For example, width 8 and mode 0644
  // give "0000644", and the last byte stays the NUL the block started with.
  for (std::size_t i = digits.size(); i-- > 0; rest >>= 3) digits[i] = char('0' + (rest & 7));
  // Leftover bits mean the value did not fit in width-1 octal digits, e.g. 8^11 in the 12-byte
  // size field. The field then becomes a 0x80 marker followed by the value big-endian.
  if (rest == 0) {
    put_text(block, at, width, digits);
    return;
  }
  block[at] = char(0x80);
  for (std::size_t i = width; i-- > 1; value >>= 8) block[at + i] = char(value & 0xff);
}

void pad_to_block(std::string& out) {
  // Rounds up to a multiple of 512: 612 bytes get 412 zeros, and 1024 bytes get none thanks to the
  // outer modulo.
  out.append((tar_block_size - out.size() % tar_block_size) % tar_block_size, '\0');
}

}  // namespace

TarWriter& TarWriter::add(const TarMember& member) {
  std::string block(tar_block_size, '\0');
  put_text(block, 0, 100, member.name);
  if (member.mode_field) {
    put_text(block, 100, 8, *member.mode_field);
  } else {
    put_number(block, 100, 8, member.mode);
  }
  put_number(block, 108, 8, 1000);
  put_number(block, 116, 8, 1000);
  // declared_size lets the header claim a size other than data's length, while the data is still
  // written in full.
  if (member.size_field) {
    put_text(block, 124, 12, *member.size_field);
  } else {
    put_number(block, 124, 12, member.declared_size.value_or(member.data.size()));
  }
  put_number(block, 136, 12, 1700000000);
  block[156] = member.type;
  put_text(block, 157, 100, member.link_name);
  if (member.gnu_magic) {
    // The explicit length 8 keeps the trailing NUL inside the view.
    put_text(block, 257, 8, std::string_view("ustar  \0", 8));
  } else if (member.ustar) {
    // The literal is split so that \0 and the following 00 are not read as the single octal escape
    // \000.
    put_text(block, 257, 8,
             std::string_view("ustar\0"
                              "00",
                              8));
    // The prefix is written only for ustar headers; GNU and old-style headers leave it zero.
    put_text(block, 345, 155, member.prefix);
  }
  // The checksum is summed with its own field counted as eight spaces, as tar defines it.
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  if (member.bad_checksum) sum += 1;
  // The sum is at most 512 × 255 = 130560, which fits in six octal digits. Byte 154 keeps the
  // space from the memset and byte 155 is set below. bad_checksum stores a sum one too large.
  put_number(block, 148, 7, sum);
  block[155] = ' ';
  bytes_ += block;
  bytes_ += member.data;
  pad_to_block(bytes_);
  return *this;
}

TarWriter& TarWriter::file(std::string_view name, std::string_view data, std::uint32_t mode) {
  return add({.name = std::string(name), .data = std::string(data), .mode = mode});
}

TarWriter& TarWriter::dir(std::string_view name) {
  return add({.name = std::string(name), .type = '5', .mode = 0755});
}

TarWriter& TarWriter::long_name(std::string_view name, char type) {
  std::string data(name);
  data.push_back('\0');
  // The name travels as the record's data with a trailing NUL; the header itself is named
  // ././@LongLink and carries GNU magic.
  return add({.name = "././@LongLink", .type = type, .data = data, .gnu_magic = true});
}

TarWriter& TarWriter::pax(const std::vector<std::pair<std::string, std::string>>& records,
                          char type) {
  std::string data;
  for (const auto& [key, value] : records) {
    // The length counts itself: grow it until the digits are stable.
    std::size_t body = key.size() + value.size() + 3;
    // For example, key "path" and value "a" give a body of 8, which stops at 9: "9 path=a\n". A
    // body of 98 tries 99 and 100 before 101 fits.
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    data += std::to_string(length) + " " + key + "=" + value + "\n";
  }
  return add({.name = "PaxHeaders/x", .type = type, .data = data});
}

TarWriter& TarWriter::raw(std::string_view bytes) {
  // No padding is added, so raw bytes can shift later headers off block boundaries.
  bytes_ += bytes;
  return *this;
}

TarWriter& TarWriter::end() {
  // Two zero blocks of 512 bytes, 1024 bytes in all.
  bytes_.append(2 * tar_block_size, '\0');
  return *this;
}

std::string TarWriter::gzipped() const {
  return gzip_member(bytes_);
}

std::string gzip_member(std::string_view data, int level) {
  z_stream stream{};
  // windowBits 16 + 15 asks zlib for a gzip wrapper with a 32 KiB window.
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // A single Z_FINISH call must emit all output, so the buffer is deflateBound plus slack; it is
  // trimmed to total_out afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace launcher::testing
