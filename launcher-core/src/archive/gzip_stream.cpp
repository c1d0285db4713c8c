#include "archive/gzip_stream.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "files/io_error.hpp"

namespace launcher::archive {
namespace {

// Gzip only (16) over the largest window (15).
constexpr int gzip_only_window_bits = 16 + 15;
// Compressed bytes are read from a file in pieces of this size.
constexpr std::size_t gzip_read_chunk = 128 * 1024;

}  // namespace

struct GzipStream::State {
  z_stream zs{};
  int fd = -1;
  std::span<const std::uint8_t> memory;  // what is left of an in-memory input
  std::vector<std::uint8_t> buffer;      // for a file input
  bool input_ended = false;
  bool member_ended = false;

  State() {
    // The window bits are fixed, so memory is the one thing that can fail here.
    if (inflateInit2(&zs, gzip_only_window_bits) != Z_OK) throw std::bad_alloc();
  }
  ~State() { inflateEnd(&zs); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Hands zlib more input when it has none; fails only on a read error.
  std::expected<void, std::string> refill() {
    if (zs.avail_in != 0 || input_ended) return {};
    if (fd < 0) {
      // zlib counts its input in 32 bits.
      auto piece = std::min<std::size_t>(memory.size(), std::size_t{1} << 30);
      zs.next_in = const_cast<Bytef*>(memory.data());
      zs.avail_in = static_cast<uInt>(piece);
      memory = memory.subspan(piece);
      if (piece == 0) input_ended = true;
      return {};
    }
    buffer.resize(gzip_read_chunk);
    while (true) {
      auto n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(files::IoError::last_os_error().text());
      zs.next_in = buffer.data();
      zs.avail_in = static_cast<uInt>(n);
      if (n == 0) input_ended = true;
      return {};
    }
  }
};

GzipStream::GzipStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipStream::GzipStream(GzipStream&&) noexcept = default;
GzipStream& GzipStream::operator=(GzipStream&&) noexcept = default;
GzipStream::~GzipStream() = default;

GzipStream GzipStream::over_fd(int fd) {
  auto state = std::make_unique<State>();
  state->fd = fd;
  return GzipStream(std::move(state));
}

GzipStream GzipStream::over_bytes(std::span<const std::uint8_t> bytes) {
  auto state = std::make_unique<State>();
  state->memory = bytes;
  return GzipStream(std::move(state));
}

std::expected<std::size_t, std::string> GzipStream::read(std::span<std::uint8_t> out) {
  State& s = *state_;
  if (s.member_ended || out.empty()) return 0;
  // zlib counts its output in 32 bits.
  out = out.first(std::min<std::size_t>(out.size(), std::size_t{1} << 30));
  s.zs.next_out = out.data();
  s.zs.avail_out = static_cast<uInt>(out.size());
  while (s.zs.avail_out == out.size()) {
    if (auto filled = s.refill(); !filled) return std::unexpected(filled.error());
    if (s.zs.avail_in == 0 && s.input_ended)
      return std::unexpected("unexpected end of gzip stream");
    int code = inflate(&s.zs, Z_NO_FLUSH);
    if (code == Z_STREAM_END) {
      // Whatever follows the first member (another member included) is never decoded.
      s.member_ended = true;
      break;
    }
    if (code == Z_MEM_ERROR) throw std::bad_alloc();
    if (code != Z_OK && code != Z_BUF_ERROR) {
      return std::unexpected(s.zs.msg != nullptr ? std::string(s.zs.msg)
                                                 : std::string(zError(code)));
    }
  }
  return out.size() - s.zs.avail_out;
}

}  // namespace launcher::archive
