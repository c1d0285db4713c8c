// The publishing side of file-by-file archive patches, for tests: jar-like ZIP archives with
// entries deflated at chosen levels, a block-matching bsdiff delta, the patch stream laid out
// field by field (any field may be set to a hostile value) and its gzip container in one or more
// members. Written over zlib on its own, without the engine's code, so that a fault on one side
// is not mirrored on the other.
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace launcher::testing {

using PatchBytes = std::vector<std::uint8_t>;

PatchBytes patch_bytes(std::string_view text);

struct JarEntry {
  std::string name;
  std::string content;
  int level = 6;  // deflate level 1 to 9; 0 stores the entry
};

// A ZIP archive of the entries in order: local headers without data descriptors, then the
// central directory.
PatchBytes make_jar(std::span<const JarEntry> entries);

// One deflate stream of `data` with the given level, a 32 KiB window, memory level 8 and the
// default strategy; raw when `nowrap`, else zlib-wrapped.
PatchBytes deflate_with(std::span<const std::uint8_t> data, int level, bool nowrap);

// A delta in the bsdiff 4.3 layout ("ENDSLEY/BSDIFF43") turning `old_image` into `new_image`:
// blocks of the new image found in the old become diff segments (extended through a few
// differing bytes, which then carry non-zero addends), the rest literals.
PatchBytes make_bsdiff_delta(std::span<const std::uint8_t> old_image,
                             std::span<const std::uint8_t> new_image);

// One bsdiff long: little-endian sign and magnitude.
void put_bsdiff_long(PatchBytes& out, std::int64_t value);

// Every field of a patch stream, each free to hold what a hostile publisher would put there.
struct PatchStreamFields {
  struct Recompress {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint8_t window_id = 0;
    std::uint8_t level = 6;
    std::uint8_t strategy = 0;
    std::uint8_t nowrap = 1;
  };
  std::string identifier = "GFbFv1_0";
  std::uint32_t flags = 0;
  std::uint64_t old_size = 0;
  // The counts default to the lists' sizes.
  std::optional<std::uint32_t> uncompress_count;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> uncompress;
  std::optional<std::uint32_t> recompress_count;
  std::vector<Recompress> recompress;
  std::uint32_t delta_count = 1;
  std::uint8_t delta_format = 0;
  std::uint64_t work_fields = 0;              // the four unused work-range fields
  std::optional<std::uint64_t> delta_length;  // defaults to the delta's size
  PatchBytes delta;
  PatchBytes trailer;  // bytes after the delta
};

PatchBytes write_patch_stream(const PatchStreamFields& fields);

// The stream cut into `members` pieces (1 or more), each its own gzip member, back to back.
PatchBytes gzip_members(std::span<const std::uint8_t> stream, int members = 1);

// What a publisher derives from two archives: the old archive's deflated entries inflated, the
// new archive's deflated entries inflated and marked for recompression at the level that
// reproduces them (an entry no level reproduces stays as it is), and the delta between the two
// inflated images.
PatchStreamFields plan_file_by_file(std::span<const std::uint8_t> old_archive,
                                    std::span<const std::uint8_t> new_archive);

// The patch blob from `old_archive` to `new_archive`: plan_file_by_file, written and gzipped.
PatchBytes make_file_by_file_patch(std::span<const std::uint8_t> old_archive,
                                   std::span<const std::uint8_t> new_archive, int members = 1);

}  // namespace launcher::testing
