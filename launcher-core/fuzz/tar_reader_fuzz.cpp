// Any bytes as a tar archive, gzipped here so that the walk reaches the tar layer, and the same
// bytes taken as the gzip stream itself: the walk ends or fails, never reads past a member's size,
// and never yields more data than a member declares.
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "archive/tar_reader.hpp"

namespace {

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "violation: %s\n", what);
  std::abort();
}

std::string gzip_for_fuzz(const std::uint8_t* data, std::size_t size) {
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&stream, static_cast<uLong>(size)) + 64, '\0');
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void walk(std::span<const std::uint8_t> gzipped) {
  launcher::archive::TarReader reader(launcher::archive::GzipStream::over_bytes(gzipped));
  std::array<std::uint8_t, 700> chunk;
  for (int members = 0; members < 10'000; ++members) {
    auto next = reader.next();
    if (!next || !*next) return;
    const auto& entry = **next;
    (void)launcher::archive::tar_entry_type_name(entry.type_flag);
    std::uint64_t read = 0;
    while (true) {
      auto n = reader.read_data(chunk);
      if (!n) return;
      if (*n == 0) break;
      read += *n;
      if (!entry.size || read > *entry.size) violated("data past the declared size");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  auto gzipped = gzip_for_fuzz(data, size);
  walk({reinterpret_cast<const std::uint8_t*>(gzipped.data()), gzipped.size()});
  walk({data, size});
  return 0;
}
