/*
 * Builds ZIP archive bytes in memory for tests. Each member's local header and data go straight
 * into the output, while its central directory entry collects in a second buffer. That buffer is
 * appended after the last member, followed by the end record that points at it. Values a test sets
 * to lie (declared size, CRC, flags, host, attributes) are written exactly as given, and deflated
 * data comes from zlib's raw deflate.
 */
#include "support/zip_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace launcher::testing {
namespace {

// Appends the lowest `bytes` bytes of value, least significant first; higher bytes are dropped, so
// 0x04034b50 written in 4 bytes gives 50 4b 03 04.
void zip_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
}

std::string raw_deflate(std::string_view data) {
  z_stream stream{};
  // Window bits of -15 ask zlib for raw deflate with no zlib header or trailer, the form that ZIP
  // method 8 stores.
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer is sized from deflateBound plus slack so that a single Z_FINISH call completes; the
  // result is then cut down to total_out.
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

}  // namespace

ZipMember ZipMember::unix_made(std::string name, std::string data, std::uint32_t mode) {
  ZipMember member;
  member.name = std::move(name);
  member.data = std::move(data);
  member.external_attributes = mode << 16;
  return member;
}

std::string zip_archive(const std::vector<ZipMember>& members) {
  std::string out;
  std::string central;
  for (const auto& member : members) {
    std::string stored = member.deflate ? raw_deflate(member.data) : member.data;
    // The CRC is taken over the uncompressed data, not the stored bytes, and a member's crc
    // replaces it when set.
    auto crc = member.crc.value_or(
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(member.data.data()),
                                         static_cast<uInt>(member.data.size()))));
    std::uint32_t size =
        member.declared_size.value_or(static_cast<std::uint32_t>(member.data.size()));
    std::uint16_t method = member.deflate ? 8 : 0;
    // Taken before the local header is written, so the central entry's offset points at the start
    // of that header.
    auto offset = out.size();
    zip_le(out, 0x04034b50, 4);
    zip_le(out, 20, 2);
    zip_le(out, member.flags, 2);
    zip_le(out, method, 2);
    zip_le(out, 0, 4);  // time and date
    zip_le(out, crc, 4);
    // The compressed size is always the true stored length; only the uncompressed size on the next
    // line can be declared falsely.
    zip_le(out, stored.size(), 4);
    zip_le(out, size, 4);
    zip_le(out, member.name.size(), 2);
    zip_le(out, 0, 2);
    out += member.name;
    out += stored;

    zip_le(central, 0x02014b50, 4);
    // Version made by: the member's host in the high byte and 20 in the low byte, so host 3 gives
    // 0x0314.
    zip_le(central, (std::uint32_t{member.host} << 8) | 20, 2);
    zip_le(central, 20, 2);
    zip_le(central, member.flags, 2);
    zip_le(central, method, 2);
    zip_le(central, 0, 4);
    zip_le(central, crc, 4);
    zip_le(central, stored.size(), 4);
    zip_le(central, size, 4);
    zip_le(central, member.name.size(), 2);
    zip_le(central, 0, 2);  // extra
    zip_le(central, 0, 2);  // comment
    zip_le(central, 0, 2);  // disk
    zip_le(central, 0, 2);  // internal attributes
    zip_le(central, member.external_attributes, 4);
    zip_le(central, offset, 4);
    central += member.name;
  }
  auto central_offset = out.size();
  out += central;
  zip_le(out, 0x06054b50, 4);
  zip_le(out, 0, 4);
  // The entry count appears twice, once for this disk and once in total, and both hold the number
  // of members.
  zip_le(out, members.size(), 2);
  zip_le(out, members.size(), 2);
  zip_le(out, central.size(), 4);
  zip_le(out, central_offset, 4);
  zip_le(out, 0, 2);
  return out;
}

}  // namespace launcher::testing
