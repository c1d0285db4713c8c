/*
 * Names, encodes and parses completion records through the shared codec. A parse failure keeps
 * only the codec error's text, so callers get a plain string and never the codec's own error type.
 */
#include "install/completion_record.hpp"

#include <fmt/format.h>

#include "install/records_codec.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::install::CompletionRecord);

namespace launcher::install {

std::string completion_record_name(std::string_view digest, std::uint64_t generation) {
  return fmt::format("completion-{}-{}.json", digest, generation);
}

std::string encode_completion_record(const CompletionRecord& record) {
  return codec::to_text(record);
}

// Anything the codec refuses becomes its message; a good read is moved out whole.
std::expected<CompletionRecord, std::string> parse_completion_record(std::string_view bytes) {
  auto read = codec::from_text<CompletionRecord>(bytes);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

}  // namespace launcher::install
