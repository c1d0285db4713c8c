// Owned zlib streams for the patch engine's inflation and deflation, and the texts of zlib's
// failures. Internal to the engine.
//
// One thread at a time per stream.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

namespace launcher::patch {

// zlib refuses inputs above its 32-bit counter; larger inputs are fed in pieces of this size.
inline constexpr std::size_t zlib_feed_limit = std::size_t{1} << 30;
// Decoded and encoded bytes move in chunks of at most this size.
inline constexpr std::size_t patch_chunk_size = 64 * 1024;

// The failure text of a stream's last call: zlib's message when it gave one, else the text of
// the return code.
std::string zlib_failure_text(const z_stream& stream, int code);

class InflateStream {
 public:
  // `window_bits` as for inflateInit2: -15 for raw deflate, 31 for gzip. Running out of memory
  // throws std::bad_alloc.
  explicit InflateStream(int window_bits);
  ~InflateStream();
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  z_stream& get() { return stream_; }

 private:
  z_stream stream_{};
};

class DeflateStream {
 public:
  // `init_code` is Z_OK when the stream can be used, else zlib's refusal. Running out of memory
  // throws std::bad_alloc.
  DeflateStream(int level, int window_bits, int mem_level, int strategy);
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  int init_code() const { return init_code_; }
  z_stream& get() { return stream_; }

 private:
  z_stream stream_{};
  int init_code_ = Z_OK;
};

}  // namespace launcher::patch
