/*
 * Wraps zlib's inflate and deflate streams so each is ended with its owner, throws std::bad_alloc
 * where zlib runs out of memory or an inflate stream cannot be set up or reset, and feeds input in
 * pieces zlib's 32-bit counters can hold.
 */
#include "patch/zstream.hpp"

#include <algorithm>
#include <new>

namespace launcher::patch {

std::string zlib_failure_text(const z_stream& stream, int code) {
  if (stream.msg != nullptr) return stream.msg;
  return zError(code);
}

void InputFeed::refill(z_stream& stream) {
  // A new piece is handed over only once the stream has used up the last one; a 3 GiB input goes
  // in as three pieces of 1 GiB.
  if (stream.avail_in != 0 || fed_ == input_.size()) return;
  std::size_t piece = std::min(input_.size() - fed_, zlib_feed_limit);
  stream.next_in = const_cast<Bytef*>(input_.data() + fed_);
  stream.avail_in = static_cast<uInt>(piece);
  fed_ += piece;
}

InflateStream::InflateStream(int window_bits, std::span<const std::uint8_t> input) : feed_(input) {
  int code = inflateInit2(&stream_, window_bits);
  // The window bits are fixed by the engine, so memory is the one thing that can fail here.
  if (code != Z_OK) throw std::bad_alloc();
}

InflateStream::Step InflateStream::step(std::span<std::uint8_t> chunk) {
  feed_.refill(stream_);
  stream_.next_out = chunk.data();
  stream_.avail_out = static_cast<uInt>(chunk.size());
  int code = inflate(&stream_, Z_NO_FLUSH);
  Step result;
  result.produced = chunk.size() - stream_.avail_out;
  if (code == Z_MEM_ERROR) throw std::bad_alloc();
  if (code == Z_STREAM_END) {
    result.status = Step::Status::stream_end;
  } else if (code == Z_BUF_ERROR && result.produced == 0 && drained()) {
    result.status = Step::Status::failed;
    result.failure = "unexpected end of compressed data";
  } else if (code != Z_OK && code != Z_BUF_ERROR) {
    result.status = Step::Status::failed;
    result.failure = zlib_failure_text(stream_, code);
  }
  return result;
}

void InflateStream::restart() {
  // Resetting keeps the unread input in place.
  if (inflateReset(&stream_) != Z_OK) throw std::bad_alloc();
}

InflateStream::~InflateStream() {
  inflateEnd(&stream_);
}

DeflateStream::DeflateStream(int level, int window_bits, int mem_level, int strategy) {
  init_code_ = deflateInit2(&stream_, level, Z_DEFLATED, window_bits, mem_level, strategy);
  if (init_code_ == Z_MEM_ERROR) throw std::bad_alloc();
}

DeflateStream::~DeflateStream() {
  // deflateEnd is called only for a stream that zlib initialised.
  if (init_code_ == Z_OK) deflateEnd(&stream_);
}

}  // namespace launcher::patch
