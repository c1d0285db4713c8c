// Test-side writer of ZIP archives, honest or hostile: any host and external attributes, flags
// (encryption, UTF-8), stored or deflated data, and declared sizes or CRCs that lie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::testing {

struct ZipMember {
  std::string name = {};  // raw bytes
  std::string data = {};
  bool deflate = true;
  std::uint8_t host = 3;  // made-by host: 3 Unix, 0 MS-DOS
  std::uint32_t external_attributes = 0100644u << 16;
  std::uint16_t flags = 0;  // bit 0 encrypted, bit 11 UTF-8 name
  // The uncompressed size in both headers; the data's length when absent.
  std::optional<std::uint32_t> declared_size = {};
  std::optional<std::uint32_t> crc = {};  // the data's CRC-32 when absent

  // A Unix-made member with `mode` (file-type bits included) in the upper attribute bits.
  static ZipMember unix_made(std::string name, std::string data, std::uint32_t mode);
};

std::string zip_archive(const std::vector<ZipMember>& members);

}  // namespace launcher::testing
