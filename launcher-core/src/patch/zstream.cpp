#include "patch/zstream.hpp"

#include <new>

namespace launcher::patch {

std::string zlib_failure_text(const z_stream& stream, int code) {
  if (stream.msg != nullptr) return stream.msg;
  return zError(code);
}

InflateStream::InflateStream(int window_bits) {
  int code = inflateInit2(&stream_, window_bits);
  // The window bits are fixed by the engine, so memory is the one thing that can fail here.
  if (code != Z_OK) throw std::bad_alloc();
}

InflateStream::~InflateStream() {
  inflateEnd(&stream_);
}

DeflateStream::DeflateStream(int level, int window_bits, int mem_level, int strategy) {
  init_code_ = deflateInit2(&stream_, level, Z_DEFLATED, window_bits, mem_level, strategy);
  if (init_code_ == Z_MEM_ERROR) throw std::bad_alloc();
}

DeflateStream::~DeflateStream() {
  if (init_code_ == Z_OK) deflateEnd(&stream_);
}

}  // namespace launcher::patch
