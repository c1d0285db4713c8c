// Owned zlib streams for the patch engine's inflation and deflation, and the texts of zlib's
// failures. Internal to the engine.
//
// One thread at a time per stream.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace launcher::patch {

// zlib refuses inputs above its 32-bit counter; larger inputs are fed in pieces of this size.
inline constexpr std::size_t zlib_feed_limit = std::size_t{1} << 30;
// Decoded and encoded bytes move in chunks of at most this size.
inline constexpr std::size_t patch_chunk_size = 64 * 1024;

// The failure text of a stream's last call: zlib's message when it gave one, else the text of
// the return code.
std::string zlib_failure_text(const z_stream& stream, int code);

// Hands `input` to a stream in pieces zlib can count, the next one whenever the last is used up.
class InputFeed {
 public:
  explicit InputFeed(std::span<const std::uint8_t> input) : input_(input) {}
  void refill(z_stream& stream);
  // Nothing is left, neither in the stream nor still to hand over.
  bool drained(const z_stream& stream) const {
    return stream.avail_in == 0 && fed_ == input_.size();
  }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t fed_ = 0;
};

class InflateStream {
 public:
  // `window_bits` as for inflateInit2: -15 for raw deflate, 31 for gzip. Running out of memory
  // throws std::bad_alloc.
  InflateStream(int window_bits, std::span<const std::uint8_t> input);
  ~InflateStream();
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  struct Step {
    enum class Status : std::uint8_t { more, stream_end, failed } status = Status::more;
    std::size_t produced = 0;  // bytes written at the start of the chunk
    std::string failure;       // for `failed`: the decoder's text
  };
  // Inflates into `chunk`. Input that ends inside a stream is a failure.
  Step step(std::span<std::uint8_t> chunk);
  // Starts the next stream where the last one ended.
  void restart();
  bool drained() const { return feed_.drained(stream_); }

 private:
  z_stream stream_{};
  InputFeed feed_;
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
