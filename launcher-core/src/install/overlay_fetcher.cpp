/*
 * Serves a fetch from a file under the overlay root. The URL is parsed and checked, its path
 * segments are appended to the root, and the file is streamed to the sink in 64 KiB reads until
 * end of file.
 */
#include "install/overlay_fetcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files/io_error.hpp"
#include "files/unique_fd.hpp"
#include "net/url.hpp"

namespace launcher::install {
namespace {

constexpr std::size_t overlay_read_block = 64 * 1024;
constexpr std::string_view overlay_command = "install_update";

}  // namespace

std::expected<void, CoreError> OverlayFetcher::fetch(std::string_view url, const ChunkSink& sink,
                                                     const FetchCancel*) const {
  const auto refuse = [](std::string message) {
    return std::unexpected(
        CoreError::invalid_argument(std::string(overlay_command), std::move(message)));
  };
  auto parsed = net::parse_url(url);
  if (!parsed) return refuse("artifact URL does not parse: " + parsed.error().message);
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return refuse("artifact URL scheme must be http(s)");
  }
  if (parsed->has_credentials()) return refuse("artifact URL must not embed credentials");
  std::filesystem::path path = root_;
  // Each segment is checked before it is appended, so a path holding a ".." segment is refused
  // before any file is opened.
  for (const auto& segment : parsed->path_segments()) {
    if (segment.empty() || segment == "." || segment == "..") {
      return refuse("artifact URL path escapes the overlay");
    }
    path /= segment;
  }

  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(CoreError::not_found(
        "overlay-artifact", std::string(url) + ": " + files::IoError::last_os_error().text()));
  }
  std::vector<std::byte> buffer(overlay_read_block);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return std::unexpected(CoreError::io("overlay artifact read failed for " + std::string(url) +
                                           ": " + files::IoError::last_os_error().text()));
    }
    if (got == 0) return {};
    // A sink error ends the fetch at once and is returned unchanged; bytes already handed to the
    // sink are not taken back.
    if (auto sunk = sink(std::span(buffer.data(), static_cast<std::size_t>(got))); !sunk) {
      return sunk;
    }
  }
}

}  // namespace launcher::install
