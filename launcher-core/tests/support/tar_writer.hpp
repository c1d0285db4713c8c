// Test-side writer of tar archives, honest or hostile: any type flag, any name bytes, sizes that
// lie, raw numeric fields, old-style headers, long-name and pax records, and gzip around them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::testing {

struct TarMember {
  std::string name = {};  // raw bytes of the name field (at most 100)
  char type = '0';
  std::string data = {};  // written as is, padded to a block
  std::uint32_t mode = 0644;
  std::string link_name = {};  // raw bytes of the link field (at most 100)
  std::string prefix = {};     // the ustar prefix field (at most 155)
  // The size field's value; the data's length when absent.
  std::optional<std::uint64_t> declared_size = {};
  // Raw 12-byte size or 8-byte mode field contents, written instead of the octal numbers.
  std::optional<std::string> size_field = {};
  std::optional<std::string> mode_field = {};
  bool ustar = true;       // "ustar\0" "00"; false writes an old-style header without magic
  bool gnu_magic = false;  // "ustar  \0" instead
  bool bad_checksum = false;
};

class TarWriter {
 public:
  TarWriter& add(const TarMember& member);
  TarWriter& file(std::string_view name, std::string_view data, std::uint32_t mode = 0644);
  TarWriter& dir(std::string_view name);
  // A GNU long-name ('L') or long-link ('K') record for the next member.
  TarWriter& long_name(std::string_view name, char type = 'L');
  // A pax extended header ('x', or 'g' for a global one) holding the records in order.
  TarWriter& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
  // Raw bytes appended as they are.
  TarWriter& raw(std::string_view bytes);
  // The two zero blocks of the end of the archive.
  TarWriter& end();

  const std::string& bytes() const { return bytes_; }
  std::string gzipped() const;

 private:
  std::string bytes_;
};

// One gzip member holding `data`.
std::string gzip_member(std::string_view data, int level = 6);

}  // namespace launcher::testing
