// Bytes from a peer through the daemon's bounded frame reader, dropping the rest of every
// over-long line as an authenticated connection does: every frame it gives is within the bound,
// holds no line feed and is valid UTF-8; every failure is one of the framing errors; the reader
// always reaches the end of the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "codec/utf8.hpp"
#include "owner/framing.hpp"

namespace {

constexpr std::size_t longest_input = 1 << 17;
constexpr std::size_t bound = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > longest_input) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::send(fds[1], input.data() + done, input.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  launcher::net::BufferedReader reader(fds[0]);
  const auto deadline = [] { return launcher::net::Deadline::after(std::chrono::seconds(10)); };
  std::size_t frames = 0;
  while (true) {
    auto read = launcher::owner::read_bounded_line(reader, bound, deadline());
    if (!read) {
      const auto& e = read.error();
      if (e.kind() != launcher::CoreError::Kind::InvalidArgument ||
          e.field("command") != "framing") {
        std::abort();
      }
      if (e != launcher::owner::frame_size_error(bound)) continue;
      auto dropped = launcher::owner::drop_rest_of_line(reader, deadline());
      if (!dropped || dropped->status == launcher::owner::FrameRead::Status::timed_out) {
        std::abort();
      }
      if (dropped->status == launcher::owner::FrameRead::Status::end_of_stream) break;
      continue;
    }
    if (read->status == launcher::owner::FrameRead::Status::timed_out) std::abort();
    if (read->status == launcher::owner::FrameRead::Status::end_of_stream) break;
    const auto& text = read->text;
    if (text.size() > bound || text.find('\n') != std::string::npos ||
        !launcher::codec::is_valid_utf8(text)) {
      std::abort();
    }
    if (++frames > size + 1) std::abort();
  }
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
