/*
 * Builds the inputs of file-by-file patch tests directly over zlib. make_jar lays out a ZIP
 * archive byte by byte. plan_file_by_file inflates the deflated entries of an old and a new
 * archive and finds, for each new entry, the deflate level that reproduces it. make_bsdiff_delta
 * diffs the two inflated images by matching 32-byte blocks. write_patch_stream serialises the plan
 * big-endian, and gzip_members wraps that stream in one or more gzip members. Every function keeps
 * its state local to the call.
 */
#include "support/patch_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

namespace launcher::testing {
namespace {

constexpr std::uint32_t zip_local_signature = 0x04034b50;
constexpr std::uint32_t zip_central_signature = 0x02014b50;
constexpr std::uint32_t zip_end_signature = 0x06054b50;
constexpr std::uint16_t zip_method_deflate = 8;
// The fixed part of a local header, before its name and extra field; the method, compressed size,
// name length and extra length are read from it at offsets 8, 18, 26 and 28.
constexpr std::size_t zip_local_header_size = 30;
// A fixed time stamp keeps the archives reproducible: 1 January 2020, noon.
constexpr std::uint16_t zip_dos_time = 12 << 11;
constexpr std::uint16_t zip_dos_date = ((2020 - 1980) << 9) | (1 << 5) | 1;

// Appends the low `width` bytes of `value`, least significant first; 0x0201 with width 2 gives 01
// 02, and bits above the width are dropped.
void put_le(PatchBytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Most significant byte first, the order of every integer in the patch stream.
void put_be(PatchBytes& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Throws rather than read past the end, so a malformed archive stops the test; bytes 50 4b 03 04
// read back as the local signature.
std::uint64_t get_le(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  if (at + static_cast<std::size_t>(width) > bytes.size()) {
    throw std::runtime_error("test archive truncated");
  }
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

void append(PatchBytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Window bits of -15 select raw deflate, with no zlib header or trailer, as ZIP entries store it.
PatchBytes writer_inflate_raw(std::span<const std::uint8_t> data) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  PatchBytes out;
  std::array<std::uint8_t, 16384> chunk;
  int code = Z_OK;
  // Input that ends before the stream does makes inflate return a code other than Z_OK or
  // Z_STREAM_END, which throws after the stream is freed.
  while (code != Z_STREAM_END) {
    z.next_out = chunk.data();
    z.avail_out = chunk.size();
    code = inflate(&z, Z_NO_FLUSH);
    if (code != Z_OK && code != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("test archive entry does not inflate");
    }
    // Keeps only what inflate wrote: the chunk size minus the room it left.
    out.insert(out.end(), chunk.begin(), chunk.end() - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// Where an entry's compressed data starts in the archive and how many bytes it takes.
struct ZipDeflatedEntry {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The compressed data of every deflated entry, from the local headers in archive order.
std::vector<ZipDeflatedEntry> writer_deflated_entries(std::span<const std::uint8_t> archive) {
  std::vector<ZipDeflatedEntry> entries;
  std::size_t at = 0;
  // Stops at the first four bytes that are not a local signature, which is where the central
  // directory begins. The walk depends on the local header carrying the real compressed size, as
  // make_jar writes it.
  while (at + 4 <= archive.size() && get_le(archive, at, 4) == zip_local_signature) {
    auto method = get_le(archive, at + 8, 2);
    auto compressed = get_le(archive, at + 18, 4);
    auto name_length = get_le(archive, at + 26, 2);
    auto extra_length = get_le(archive, at + 28, 2);
    // An entry at 0 named "a.txt" with no extra field has its data at 0 + 30 + 5 = 35.
    std::size_t data = at + zip_local_header_size + name_length + extra_length;
    if (method == zip_method_deflate) entries.push_back({data, compressed});
    // Stored entries are skipped over here as well; the next header follows their data directly.
    at = data + compressed;
  }
  return entries;
}

// The archive with each listed range replaced by its inflated bytes.
PatchBytes writer_inflated_image(std::span<const std::uint8_t> archive,
                                 std::span<const ZipDeflatedEntry> entries) {
  // Entries must be in ascending, non-overlapping order, as writer_deflated_entries returns them.
  // The gaps between them (headers, stored data and the central directory) are copied unchanged,
  // and headers keep their compressed sizes.
  PatchBytes image;
  std::size_t previous_end = 0;
  for (const auto& entry : entries) {
    image.insert(image.end(), archive.begin() + previous_end, archive.begin() + entry.offset);
    append(image, writer_inflate_raw(archive.subspan(entry.offset, entry.length)));
    previous_end = entry.offset + entry.length;
  }
  image.insert(image.end(), archive.begin() + previous_end, archive.end());
  return image;
}

// One finished deflate stream; `window_bits` as for deflateInit2 (the wrapper rides on them).
PatchBytes writer_deflate(std::span<const std::uint8_t> data, int level, int window_bits) {
  // Window bits of -15 give raw deflate, 15 a zlib wrapper and 16 + 15 a gzip wrapper.
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Room for the gzip header and trailer beside the bound of the deflate data.
  PatchBytes out(deflateBound(&z, data.size()) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // A single Z_FINISH call into a buffer sized in advance. If the buffer were too small, deflate
  // would return Z_OK instead of Z_STREAM_END and the call throws.
  int code = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (code != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  out.resize(z.total_out);
  return out;
}

// The old image is indexed only at multiples of this size, while the new image is probed at every
// offset.
constexpr std::size_t delta_block = 32;
// How far a diff segment reaches past its last run of equal bytes in search of more.
constexpr std::size_t delta_reach = 32;

// Hashes exactly delta_block bytes, so the caller must have that many available; a hash collision
// is caught by the byte comparison in make_bsdiff_delta.
std::uint64_t writer_block_hash(const std::uint8_t* bytes) {
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < delta_block; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

}  // namespace

PatchBytes patch_bytes(std::string_view text) {
  return PatchBytes(text.begin(), text.end());
}

// Each entry's local header is followed by its data, while the matching central header is built
// alongside in `central`. After all entries come the central directory and the end record. Sizes
// and offsets are written in 4 bytes, with no ZIP64 form.
PatchBytes make_jar(std::span<const JarEntry> entries) {
  PatchBytes archive;
  PatchBytes central;
  for (const JarEntry& entry : entries) {
    auto content = patch_bytes(entry.content);
    // Level 0 stores the content as it is; any other level deflates it raw at that level.
    PatchBytes stored = entry.level == 0 ? content : deflate_with(content, entry.level, true);
    auto crc = crc32(0, content.data(), static_cast<uInt>(content.size()));
    std::uint16_t method = entry.level == 0 ? 0 : zip_method_deflate;
    // The offset of this local header, which the central header records so a reader can find the
    // entry.
    std::uint64_t header_at = archive.size();
    // The same field sequence is written into both buffers; only the central copy gets "made by"
    // and the five trailing fields.
    for (PatchBytes* out : {&archive, &central}) {
      bool local = out == &archive;
      put_le(*out, local ? zip_local_signature : zip_central_signature, 4);
      if (!local) put_le(*out, 20, 2);  // made by
      put_le(*out, 20, 2);              // needed to extract
      put_le(*out, 0, 2);               // flags
      put_le(*out, method, 2);
      put_le(*out, zip_dos_time, 2);
      put_le(*out, zip_dos_date, 2);
      put_le(*out, crc, 4);
      put_le(*out, stored.size(), 4);
      put_le(*out, content.size(), 4);
      put_le(*out, entry.name.size(), 2);
      put_le(*out, 0, 2);  // extra field
      if (!local) {
        put_le(*out, 0, 2);  // comment
        put_le(*out, 0, 2);  // disk
        put_le(*out, 0, 2);  // internal attributes
        put_le(*out, 0, 4);  // external attributes
        put_le(*out, header_at, 4);
      }
      append(*out, patch_bytes(entry.name));
    }
    append(archive, stored);
  }
  std::uint64_t central_at = archive.size();
  append(archive, central);
  put_le(archive, zip_end_signature, 4);
  // One 4-byte zero covers both 2-byte disk-number fields.
  put_le(archive, 0, 4);  // disk numbers
  // The entry count on this disk and the total count, equal because the archive is a single disk.
  put_le(archive, entries.size(), 2);
  put_le(archive, entries.size(), 2);
  put_le(archive, central.size(), 4);
  put_le(archive, central_at, 4);
  put_le(archive, 0, 2);  // comment
  return archive;
}

// Without `nowrap` the stream carries zlib's header and Adler-32 trailer.
PatchBytes deflate_with(std::span<const std::uint8_t> data, int level, bool nowrap) {
  return writer_deflate(data, level, nowrap ? -15 : 15);
}

// The top bit holds the sign and the low 63 bits the magnitude; -5 becomes 0x8000000000000005,
// written as 05 00 00 00 00 00 00 80.
void put_bsdiff_long(PatchBytes& out, std::int64_t value) {
  std::uint64_t word = value < 0 ? (std::uint64_t{1} << 63) | static_cast<std::uint64_t>(-value)
                                 : static_cast<std::uint64_t>(value);
  put_le(out, word, 8);
}

PatchBytes make_bsdiff_delta(std::span<const std::uint8_t> old_image,
                             std::span<const std::uint8_t> new_image) {
  // When two old blocks share a hash, emplace keeps the earlier offset.
  std::unordered_map<std::uint64_t, std::size_t> blocks;
  for (std::size_t at = 0; at + delta_block <= old_image.size(); at += delta_block) {
    blocks.emplace(writer_block_hash(old_image.data() + at), at);
  }
  struct Directive {
    std::int64_t diff_old = 0;  // where the diff segment starts in the old image
    std::size_t diff_new = 0;   // and in the new image
    std::size_t diff_length = 0;
    std::size_t extra_length = 0;
  };
  // Starts with an empty directive so that literals before the first match have one to belong to.
  std::vector<Directive> directives{Directive{}};
  std::size_t at = 0;
  while (at < new_image.size()) {
    std::optional<std::size_t> found;
    // With fewer than delta_block bytes left there is nothing to match, so every remaining byte
    // becomes a literal.
    if (at + delta_block <= new_image.size()) {
      auto hit = blocks.find(writer_block_hash(new_image.data() + at));
      if (hit != blocks.end() &&
          std::equal(new_image.begin() + at, new_image.begin() + at + delta_block,
                     old_image.begin() + hit->second)) {
        found = hit->second;
      }
    }
    if (!found) {
      // An unmatched byte joins the literals of the latest directive, and the scan moves on one
      // byte.
      ++directives.back().extra_length;
      ++at;
      continue;
    }
    // Runs of equal bytes, joined across short stretches of differing ones.
    std::size_t length = 0;
    std::size_t scan = 0;
    // `length` ends one past the last equal byte, so trailing differing bytes are never taken. If
    // bytes 0 to 39 match and the rest differ, scanning stops at 72 and `length` is 40. Since the
    // first block matched, `length` is at least 32.
    while (at + scan < new_image.size() && *found + scan < old_image.size() &&
           scan < length + delta_reach) {
      if (new_image[at + scan] == old_image[*found + scan]) length = scan + 1;
      ++scan;
    }
    // Bytes after this segment that find no match become its literals.
    directives.push_back({static_cast<std::int64_t>(*found), at, length, 0});
    at += length;
  }

  PatchBytes delta = patch_bytes("ENDSLEY/BSDIFF43");
  put_bsdiff_long(delta, static_cast<std::int64_t>(new_image.size()));
  // Each directive writes its diff length, its literal count and the old-image seek from the end
  // of its diff to the start of the next one, which may be negative and is zero for the last. Then
  // come the diff bytes, each new minus old modulo 256 (zero where they are equal), and then the
  // literals copied from the new image.
  for (std::size_t i = 0; i < directives.size(); ++i) {
    const Directive& d = directives[i];
    std::int64_t after_diff = d.diff_old + static_cast<std::int64_t>(d.diff_length);
    std::int64_t next_old = i + 1 < directives.size() ? directives[i + 1].diff_old : after_diff;
    put_bsdiff_long(delta, static_cast<std::int64_t>(d.diff_length));
    put_bsdiff_long(delta, static_cast<std::int64_t>(d.extra_length));
    put_bsdiff_long(delta, next_old - after_diff);
    for (std::size_t k = 0; k < d.diff_length; ++k) {
      delta.push_back(static_cast<std::uint8_t>(
          new_image[d.diff_new + k] - old_image[static_cast<std::size_t>(d.diff_old) + k]));
    }
    std::size_t literals_at = d.diff_new + d.diff_length;
    delta.insert(delta.end(), new_image.begin() + literals_at,
                 new_image.begin() + literals_at + d.extra_length);
  }
  return delta;
}

// The counts come from the optional overrides when set, so a test can declare a count that
// disagrees with its list. The identifier is written raw, with no length or terminator. All four
// work-range fields take the same value.
PatchBytes write_patch_stream(const PatchStreamFields& fields) {
  PatchBytes out = patch_bytes(fields.identifier);
  put_be(out, fields.flags, 4);
  put_be(out, fields.old_size, 8);
  put_be(out,
         fields.uncompress_count.value_or(static_cast<std::uint32_t>(fields.uncompress.size())), 4);
  for (auto [offset, length] : fields.uncompress) {
    put_be(out, offset, 8);
    put_be(out, length, 8);
  }
  put_be(out,
         fields.recompress_count.value_or(static_cast<std::uint32_t>(fields.recompress.size())), 4);
  for (const auto& r : fields.recompress) {
    put_be(out, r.offset, 8);
    put_be(out, r.length, 8);
    out.push_back(r.window_id);
    out.push_back(r.level);
    out.push_back(r.strategy);
    out.push_back(r.nowrap);
  }
  put_be(out, fields.delta_count, 4);
  out.push_back(fields.delta_format);
  for (int i = 0; i < 4; ++i) put_be(out, fields.work_fields, 8);
  put_be(out, fields.delta_length.value_or(fields.delta.size()), 8);
  append(out, fields.delta);
  append(out, fields.trailer);
  return out;
}

// Cuts at proportional points, with the last piece taking the remainder: 10 bytes in 3 members
// split as 3, 3 and 4. Each piece is gzip-wrapped at level 9. A `members` of zero or less yields
// an empty blob.
PatchBytes gzip_members(std::span<const std::uint8_t> stream, int members) {
  PatchBytes blob;
  std::size_t start = 0;
  for (int m = 0; m < members; ++m) {
    std::size_t end = m + 1 == members ? stream.size() : stream.size() * (m + 1) / members;
    append(blob, writer_deflate(stream.subspan(start, end - start), 9, 16 + 15));
    start = end;
  }
  return blob;
}

PatchStreamFields plan_file_by_file(std::span<const std::uint8_t> old_archive,
                                    std::span<const std::uint8_t> new_archive) {
  PatchStreamFields fields;
  auto old_entries = writer_deflated_entries(old_archive);
  // Uncompress ranges are the old archive's compressed-data offsets, and old_size is the length of
  // the fully inflated old image.
  for (const auto& entry : old_entries) fields.uncompress.emplace_back(entry.offset, entry.length);
  PatchBytes old_image = writer_inflated_image(old_archive, old_entries);
  fields.old_size = old_image.size();

  std::vector<ZipDeflatedEntry> reproducible;
  // Recompress offsets are positions in the inflated new image. Each reproduced entry shifts those
  // after it: one that deflates to 100 bytes and inflates to 250 moves later entries by 150.
  std::int64_t growth = 0;  // how far the new image has moved from the archive so far
  for (const auto& entry : writer_deflated_entries(new_archive)) {
    auto compressed = new_archive.subspan(entry.offset, entry.length);
    PatchBytes content = writer_inflate_raw(compressed);
    // Levels 6 and 9 are tried first, and the first level whose output matches byte for byte wins.
    // An entry no level matches stays compressed in the new image and gets no recompress record.
    for (int level : {6, 9, 1, 2, 3, 4, 5, 7, 8}) {
      if (!std::ranges::equal(deflate_with(content, level, true), compressed)) continue;
      // Window id 0, strategy 0 and nowrap 1, with the inflated size as the range length.
      fields.recompress.push_back({entry.offset + static_cast<std::uint64_t>(growth),
                                   content.size(), 0, static_cast<std::uint8_t>(level), 0, 1});
      reproducible.push_back(entry);
      growth += static_cast<std::int64_t>(content.size()) - static_cast<std::int64_t>(entry.length);
      break;
    }
  }
  // Only the reproduced entries are inflated, so the delta carries the others as compressed bytes.
  PatchBytes new_image = writer_inflated_image(new_archive, reproducible);
  fields.delta = make_bsdiff_delta(old_image, new_image);
  return fields;
}

PatchBytes make_file_by_file_patch(std::span<const std::uint8_t> old_archive,
                                   std::span<const std::uint8_t> new_archive, int members) {
  return gzip_members(write_patch_stream(plan_file_by_file(old_archive, new_archive)), members);
}

}  // namespace launcher::testing
