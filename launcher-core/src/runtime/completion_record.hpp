// The runtime completion record: the small document "{digest}.completion.json" beside each cached
// runtime, saying which archive the runtime came from, which files it must hold and whether its
// `java -version` smoke test has passed.
//
// Stable: keys, their order and the reading rules are on-disk content. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/runtime_descriptor.hpp"

namespace launcher::runtime {

struct RuntimeCompletion {
  std::uint32_t schema = 2;  // 1 is read as "not smoke-tested" whatever `smoke_passed` says
  std::string archive_digest;
  std::uint64_t archive_size = 0;
  std::string version;                      // the descriptor's text, verbatim
  std::vector<catalog::RuntimeFile> files;  // sorted by name, byte order
  bool smoke_passed = false;
  friend bool operator==(const RuntimeCompletion&, const RuntimeCompletion&) = default;
};

// The schema this store writes.
inline constexpr std::uint32_t completion_schema = 2;

// One line of compact JSON, keys in declaration order, no trailing newline.
std::string write_completion(const RuntimeCompletion& record);

// Reads one record: unknown keys skipped, repeated keys refused, `smoke_passed` false when
// missing, each file strictly by the catalog's rules. Values are not checked here. Fails with the
// reader's text (with its position).
std::expected<RuntimeCompletion, std::string> read_completion(std::string_view bytes);

// The record's file name for a digest: "{digest}.completion.json".
std::string completion_file_name(std::string_view digest);

}  // namespace launcher::runtime
