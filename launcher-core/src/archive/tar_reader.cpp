/*
 * Walks a tar archive decoded from a `GzipStream` one 512-byte block at a time, giving each
 * member's header and then its data. `next` first discards whatever the caller left of the
 * previous member's data and its padding. It then reads headers, folding GNU long-name, long-link
 * and pax records into the header that follows them. `read_data` draws the current member's bytes
 * and counts `data_left_` down, so `next` knows how much is left to skip; `padding_left_` rounds
 * the member up to a whole block. Once a member's size field is unreadable the walk cannot go on,
 * and after the end marker `next` keeps returning nothing.
 */
#include "archive/tar_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace launcher::archive {
namespace {

// Headers take one block each, and member data is padded to a multiple of this size.
constexpr std::size_t tar_block = 512;
// Long names, long links and pax headers are read whole; larger ones are refused.
constexpr std::uint64_t tar_record_limit = 64 * 1024;

using Block = std::span<const std::uint8_t, tar_block>;

// A view of `width` bytes at offset `at` inside the header; every call here keeps `at + width`
// within the 512 bytes.
std::string_view field_bytes(Block block, std::size_t at, std::size_t width) {
  return {reinterpret_cast<const char*>(block.data()) + at, width};
}

// The text of a field up to its first NUL.
std::string field_text(Block block, std::size_t at, std::size_t width) {
  auto bytes = field_bytes(block, at, width);
  // With no NUL, `find` gives npos and `substr` keeps the whole field.
  return std::string(bytes.substr(0, bytes.find('\0')));
}

// Octal digits between optional leading blanks and trailing blanks or NULs, or base-256 (first
// byte's top bit set; a negative value is unreadable).
std::optional<std::uint64_t> tar_numeric(std::string_view field) {
  // An empty field has no digits to read.
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto first = static_cast<std::uint8_t>(field[0]);
  // Base-256 is marked by the top bit; bit 6 would be the sign of a negative value, which is
  // refused.
  if ((first & 0x80) != 0) {
    if ((first & 0x40) != 0) return std::nullopt;
    // The low six bits of the first byte are the most significant bits, and each further byte
    // shifts in eight more: 0x80 0x01 0x00 gives 256.
    value = first & 0x3f;
    for (char c : field.substr(1)) {
      // Refuses before a shift would drop nonzero high bits, so a wide field of leading zero bytes
      // still reads.
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
      value = (value << 8) | static_cast<std::uint8_t>(c);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // The same overflow guard for three-bit shifts; "0000644" followed by a NUL gives 420.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
  }
  // A field of only blanks or NULs is unreadable, not zero.
  if (digits == 0) return std::nullopt;
  // After the digits only blanks or NULs may follow; "12x" is unreadable.
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  return value;
}

// Whether the header's recorded checksum equals the sum of its bytes.
bool checksum_matches(Block block) {
  auto recorded = tar_numeric(field_bytes(block, 148, 8));
  if (!recorded) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < tar_block; ++i) {
    // The checksum's own eight bytes are summed as blanks, so the stored digits do not count
    // themselves.
    std::uint8_t byte = (i >= 148 && i < 156) ? std::uint8_t{' '} : block[i];
    unsigned_sum += byte;
    // The same sum with each byte read as signed, for the second comparison below.
    signed_sum += static_cast<std::int8_t>(byte);
  }
  // Some old writers summed signed bytes.
  return *recorded == unsigned_sum || static_cast<std::int64_t>(*recorded) == signed_sum;
}

// Names an extension record in error texts; it is only called for 'L', 'K' and 'x', so any other
// byte means the pax header.
std::string_view record_kind_name(std::uint8_t flag) {
  switch (flag) {
    case 'L':
      return "GNU long name";
    case 'K':
      return "GNU long link";
    default:
      return "pax extended header";
  }
}

// The bytes of a GNU long name or link without the NUL padding that ends them.
std::string without_trailing_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The only pax keys this reader applies; `parse_pax` drops every other key.
struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::string> link_path;
};

// Records "<length> <key>=<value>\n", the length counting the whole record.
std::expected<PaxValues, std::string> parse_pax(std::string_view data) {
  PaxValues values;
  while (!data.empty()) {
    // The decimal length runs up to the first space.
    auto space = data.find(' ');
    std::size_t length = 0;
    // A record that starts with a space, or has no space at all, has no length.
    bool digits = space != 0 && space != std::string_view::npos;
    for (std::size_t i = 0; digits && i < space; ++i) {
      // A length already over the record limit is refused before another digit is added, so the
      // sum cannot overflow.
      if (data[i] < '0' || data[i] > '9' || length > tar_record_limit) {
        digits = false;
      } else {
        length = length * 10 + static_cast<std::size_t>(data[i] - '0');
      }
    }
    // The length must reach past the space, fit in what is left and end on the newline. For "12
    // path=a/b" and a newline, the space is at 2 and the length is 12, so the record is the 8
    // bytes "path=a/b".
    if (!digits || length <= space + 1 || length > data.size() || data[length - 1] != '\n') {
      return std::unexpected("malformed pax extended header");
    }
    auto record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    auto equals = record.find('=');
    if (equals == std::string_view::npos) return std::unexpected("malformed pax extended header");
    auto key = record.substr(0, equals);
    auto value = std::string(record.substr(equals + 1));
    // When a key repeats, the last value wins.
    if (key == "path") values.path = std::move(value);
    if (key == "linkpath") values.link_path = std::move(value);
  }
  return values;
}

}  // namespace

// A NUL type byte is read as a regular file, the same as '0'.
TarEntryType tar_entry_type_of(std::uint8_t flag) {
  switch (flag) {
    case '0':
    case '\0':
      return TarEntryType::Regular;
    case '1':
      return TarEntryType::Link;
    case '2':
      return TarEntryType::Symlink;
    case '3':
      return TarEntryType::Char;
    case '4':
      return TarEntryType::Block;
    case '5':
      return TarEntryType::Directory;
    case '6':
      return TarEntryType::Fifo;
    case '7':
      return TarEntryType::Continuous;
    case 'L':
      return TarEntryType::GNULongName;
    case 'K':
      return TarEntryType::GNULongLink;
    case 'S':
      return TarEntryType::GNUSparse;
    case 'g':
      return TarEntryType::XGlobalHeader;
    case 'x':
      return TarEntryType::XHeader;
    default:
      return TarEntryType::Other;
  }
}

std::string tar_entry_type_name(std::uint8_t flag) {
  // Indexed by the enum's value, so the order must match `TarEntryType` from Regular to XHeader;
  // `Other` has no slot and is handled first.
  static constexpr std::array<std::string_view, 13> names = {
      "Regular",    "Link",        "Symlink",     "Char",      "Block",         "Directory", "Fifo",
      "Continuous", "GNULongName", "GNULongLink", "GNUSparse", "XGlobalHeader", "XHeader",
  };
  auto type = tar_entry_type_of(flag);
  // fmt prints the byte as a number, so flag 90 gives "Unknown(90)".
  if (type == TarEntryType::Other) return fmt::format("Unknown({})", flag);
  return std::string(names[static_cast<std::size_t>(type)]);
}

TarReader::TarReader(GzipStream stream) : stream_(std::move(stream)) {}

// True for a full header block, false when the stream ended exactly at a block boundary.
std::expected<bool, std::string> TarReader::read_block(std::span<std::uint8_t, 512> block) {
  // Loops because the gzip stream can give fewer bytes than asked.
  std::size_t filled = 0;
  while (filled < block.size()) {
    auto n = stream_.read(block.subspan(filled));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  // No bytes at all is the archive's end for `next`; a partial block is an error.
  if (filled == 0) return false;
  if (filled < block.size()) return std::unexpected("truncated tar header");
  return true;
}

// Discards `bytes` from the stream through a 16 KiB scratch buffer; a stream that ends first is an
// error.
std::expected<void, std::string> TarReader::skip(std::uint64_t bytes) {
  std::array<std::uint8_t, 16 * 1024> scratch;
  while (bytes > 0) {
    auto n = stream_.read(std::span(scratch).first(std::min<std::uint64_t>(bytes, scratch.size())));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected("unexpected end of tar archive");
    bytes -= *n;
  }
  return {};
}

// Reads a whole extension record, then its padding, leaving the stream at the next header; the
// caller has already capped `size` at the record limit. A size of 30 skips 482 padding bytes.
std::expected<std::string, std::string> TarReader::read_record(std::uint64_t size) {
  std::string data(size, '\0');
  std::size_t filled = 0;
  while (filled < data.size()) {
    auto n = stream_.read(
        std::span(reinterpret_cast<std::uint8_t*>(data.data()) + filled, data.size() - filled));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected("unexpected end of tar archive");
    filled += *n;
  }
  // The outer modulo makes a size that is already a multiple of 512 skip nothing rather than a
  // whole block.
  if (auto skipped = skip((tar_block - size % tar_block) % tar_block); !skipped) {
    return std::unexpected(skipped.error());
  }
  return data;
}

std::expected<std::optional<TarEntry>, std::string> TarReader::next() {
  // After the end marker the walk stays ended.
  if (ended_) return std::nullopt;
  // Without the previous member's size, the position of the next header is unknown.
  if (size_unknown_) {
    return std::unexpected("unreadable size field: the archive cannot be walked past it");
  }
  // Apart: a size near the top of the range would wrap with its padding.
  for (auto bytes : {data_left_, padding_left_}) {
    if (auto skipped = skip(bytes); !skipped) return std::unexpected(skipped.error());
  }
  data_left_ = padding_left_ = 0;

  // Extension values gathered for the member the loop is heading to; each kind may be set once.
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::optional<PaxValues> pax;
  std::array<std::uint8_t, tar_block> storage;
  // Loops over extension records until a member header or the end of the archive.
  while (true) {
    auto got = read_block(storage);
    if (!got) return std::unexpected(got.error());
    Block block(storage);
    bool pending = long_name || long_link || pax;
    // Only the first all-zero block is read; whatever follows it stays unread.
    bool zero = *got && std::all_of(storage.begin(), storage.end(), [](auto b) { return b == 0; });
    if (!*got || zero) {
      // An extension record with no member after it is refused, not dropped.
      if (pending) return std::unexpected("an extension record precedes no member");
      ended_ = true;
      return std::nullopt;
    }
    // Checked before any field is trusted, including the type byte and the size.
    if (!checksum_matches(block)) return std::unexpected("tar header checksum mismatch");

    // Type byte at 156, magic at 257, size at 124 (12 bytes) and mode at 100 (8 bytes).
    std::uint8_t flag = block[156];
    auto magic = field_bytes(block, 257, 8);
    // POSIX magic is "ustar" and a NUL; the GNU form is "ustar", two blanks and a NUL. Byte 5
    // differs, so the two tests exclude each other.
    bool posix = magic.substr(0, 6) == std::string_view("ustar\0", 6);
    bool gnu = magic == std::string_view("ustar  \0", 8);
    auto size = tar_numeric(field_bytes(block, 124, 12));
    auto mode = tar_numeric(field_bytes(block, 100, 8));

    // Extension records count only under ustar or GNU magic; in an old-style header they fall
    // through as ordinary members.
    if ((posix || gnu) && (flag == 'L' || flag == 'K' || flag == 'x')) {
      bool repeated =
          (flag == 'L' && long_name) || (flag == 'K' && long_link) || (flag == 'x' && pax);
      if (repeated) {
        return std::unexpected(fmt::format("a second {} for one member", record_kind_name(flag)));
      }
      if (!size) return std::unexpected(fmt::format("unreadable {} size", record_kind_name(flag)));
      // Checked before reading, so a record never grows beyond 64 KiB in memory.
      if (*size > tar_record_limit) {
        return std::unexpected(fmt::format("{} of {} bytes exceeds the {} byte limit",
                                           record_kind_name(flag), *size, tar_record_limit));
      }
      auto data = read_record(*size);
      if (!data) return std::unexpected(data.error());
      if (flag == 'L') {
        // A long name takes precedence over the pax path and the header fields for the next
        // member.
        long_name = without_trailing_nuls(std::move(*data));
      } else if (flag == 'K') {
        long_link = without_trailing_nuls(std::move(*data));
      } else {
        auto values = parse_pax(*data);
        if (!values) return std::unexpected(values.error());
        pax = std::move(*values);
      }
      // The record's data and padding are consumed, so the next block read is the following
      // header.
      continue;
    }

    TarEntry entry;
    entry.type_flag = flag;
    entry.type = tar_entry_type_of(flag);
    // Precedence: GNU long name, then pax path, then the header. The prefix at 345 is joined only
    // under POSIX magic, so prefix "a/b" with name "c" gives "a/b/c".
    if (long_name) {
      entry.path = std::move(*long_name);
    } else if (pax && pax->path) {
      entry.path = std::move(*pax->path);
    } else {
      entry.path = field_text(block, 0, 100);
      if (posix) {
        auto prefix = field_text(block, 345, 155);
        if (!prefix.empty()) entry.path = prefix + "/" + entry.path;
      }
    }
    if (long_link) {
      entry.link_path = std::move(*long_link);
    } else if (pax && pax->link_path) {
      entry.link_path = std::move(*pax->link_path);
    } else {
      // An all-NUL link field gives an empty string.
      entry.link_path = field_text(block, 157, 100);
    }
    entry.size = size;
    // A mode too large for 32 bits is left absent rather than truncated.
    if (mode && *mode <= std::numeric_limits<std::uint32_t>::max()) {
      entry.mode = static_cast<std::uint32_t>(*mode);
    }
    // An unreadable size still returns this member. `data_left_` 0 makes `read_data` give nothing,
    // and the next call to `next` fails.
    size_unknown_ = !size;
    data_left_ = size.value_or(0);
    // Padding to the block boundary: a size of 1000 leaves 24 bytes, a size of 1024 none.
    padding_left_ = (tar_block - data_left_ % tar_block) % tar_block;
    return entry;
  }
}

// Never asks for more than is left of the member, so the next header stays unread. A stream that
// ends early gives 0 with `data_left_` unchanged, and the skip in `next` then fails.
std::expected<std::size_t, std::string> TarReader::read_data(std::span<std::uint8_t> out) {
  auto want = std::min<std::uint64_t>(out.size(), data_left_);
  // Zero when `out` is empty or the member's data is used up.
  if (want == 0) return 0;
  auto n = stream_.read(out.first(want));
  if (!n) return std::unexpected(n.error());
  data_left_ -= *n;
  return *n;
}

}  // namespace launcher::archive
