#include "archive/tar_reader.hpp"

namespace launcher::archive {

TarEntryType tar_entry_type_of(std::uint8_t) {
  return TarEntryType::Other;
}
std::string tar_entry_type_name(std::uint8_t) {
  return {};
}

TarReader::TarReader(GzipStream stream) : stream_(std::move(stream)) {}

std::expected<std::optional<TarEntry>, std::string> TarReader::next() {
  return std::unexpected(std::string("not implemented"));
}

std::expected<std::size_t, std::string> TarReader::read_data(std::span<std::uint8_t>) {
  return std::unexpected(std::string("not implemented"));
}

}  // namespace launcher::archive
