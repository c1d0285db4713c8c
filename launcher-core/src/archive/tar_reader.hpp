// A streaming walk over the members of a tar archive held in one gzip member.
//
// Members come in archive order with their raw path bytes, their type as recorded and their
// header's numeric fields; nothing is written anywhere. GNU long-name ('L') and long-link ('K')
// records and pax extended headers ('x') in a ustar or GNU header apply to the member that follows
// them and are not members of their own: the pax keys "path" and "linkpath" are applied, every
// other key (a pax "size" included) is ignored, so a member's data is exactly its header's size
// field. Such a record holds at most 64 KiB, and a member takes at most one record of each kind.
// Pax global headers ('g'), sparse, contiguous, device, FIFO and link members, and 'L', 'K' and 'x'
// in an old-style header, are members like any other: the caller decides what to refuse.
//
// Numeric fields are octal (blank or NUL padded) or base-256. Each header's checksum is verified.
// The archive ends at the first all-zero block or where the stream ends on a block boundary.
//
// One thread at a time per reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archive/gzip_stream.hpp"

namespace launcher::archive {

// Stable: the names reach messages.
enum class TarEntryType : std::uint8_t {
  Regular,        // '0' or NUL
  Link,           // '1' hard link
  Symlink,        // '2'
  Char,           // '3' character device
  Block,          // '4' block device
  Directory,      // '5'
  Fifo,           // '6'
  Continuous,     // '7' contiguous file
  GNULongName,    // 'L' not applied
  GNULongLink,    // 'K' not applied
  GNUSparse,      // 'S'
  XGlobalHeader,  // 'g' pax global header
  XHeader,        // 'x' not applied
  Other,          // any other byte
};

TarEntryType tar_entry_type_of(std::uint8_t flag);
// "Regular", "Link", "Symlink", ..., "XHeader"; for `Other`, "Unknown" and the byte's decimal
// value in parentheses, as in "Unknown(90)".
std::string tar_entry_type_name(std::uint8_t flag);

struct TarEntry {
  std::uint8_t type_flag = 0;
  TarEntryType type = TarEntryType::Regular;
  // Raw bytes: the long name, else the pax path, else the ustar prefix and name joined by '/', else
  // the name; NUL padding removed.
  std::string path;
  // Raw bytes, from the long link, the pax linkpath or the header; empty when none.
  std::string link_path;
  // The header's size field; absent when it cannot be read (the walk cannot go past such a member).
  std::optional<std::uint64_t> size;
  // The header's mode field; absent when it cannot be read.
  std::optional<std::uint32_t> mode;
};

class TarReader {
 public:
  explicit TarReader(GzipStream stream);

  // The next member, skipping what is left of the previous member's data; nothing at the end of the
  // archive. Failures (damaged compressed data, a bad header or checksum, a truncated header, an
  // oversized or repeated extension record, a record followed by no member, a member after one
  // whose size was unreadable) give a text; the walk must not go on after one.
  std::expected<std::optional<TarEntry>, std::string> next();

  // Reads the current member's data: at most its declared size in total, 0 at its end, and also 0
  // when the stream ends first (the caller compares the count with the size). Damaged compressed
  // data gives the decoder's text.
  std::expected<std::size_t, std::string> read_data(std::span<std::uint8_t> out);

 private:
  std::expected<bool, std::string> read_block(std::span<std::uint8_t, 512> block);
  std::expected<void, std::string> skip(std::uint64_t bytes);
  std::expected<std::string, std::string> read_record(std::uint64_t size);

  GzipStream stream_;
  std::uint64_t data_left_ = 0;     // of the current member
  std::uint64_t padding_left_ = 0;  // after the current member's data
  bool size_unknown_ = false;
  bool ended_ = false;
};

}  // namespace launcher::archive
