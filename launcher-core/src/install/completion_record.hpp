// The completion record of a committed generation, "completion-{digest}-{generation}.json" in its
// game and channel directory: written once by the commit, read only by generation validation.
//
// Plain values and pure functions; any thread. Stable: the document outlives the process. Written
// compact with the keys in member order; read from an object (every key required, unknown keys
// skipped, a repeated key refused) or a five-element array.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace launcher::install {

struct CompletionRecord {
  std::string digest;
  std::uint64_t generation = 0;
  std::uint64_t verified_files = 0;  // artifacts of the platform bundle verified in place
  std::uint64_t release_sequence = 0;
  std::string operation_id;  // the install that committed the generation

  friend bool operator==(const CompletionRecord&, const CompletionRecord&) = default;
};

// "completion-{digest}-{generation}.json".
std::string completion_record_name(std::string_view digest, std::uint64_t generation);

std::string encode_completion_record(const CompletionRecord& record);
// One document, nothing but whitespace after it; else the reader's message.
std::expected<CompletionRecord, std::string> parse_completion_record(std::string_view bytes);

}  // namespace launcher::install
