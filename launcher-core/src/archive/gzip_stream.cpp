#include "archive/gzip_stream.hpp"

namespace launcher::archive {

struct GzipStream::State {};

GzipStream::GzipStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipStream::GzipStream(GzipStream&&) noexcept = default;
GzipStream& GzipStream::operator=(GzipStream&&) noexcept = default;
GzipStream::~GzipStream() = default;

GzipStream GzipStream::over_fd(int) {
  return GzipStream(std::make_unique<State>());
}
GzipStream GzipStream::over_bytes(std::span<const std::uint8_t>) {
  return GzipStream(std::make_unique<State>());
}

std::expected<std::size_t, std::string> GzipStream::read(std::span<std::uint8_t>) {
  return std::unexpected(std::string("not implemented"));
}

}  // namespace launcher::archive
