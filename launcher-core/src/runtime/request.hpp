// What a caller asks of the Java runtime store (`RuntimeRequest`) and the check every resolution
// makes of it before it touches the disk: the descriptor's limits and the Java version matrix
// (both games run on Java 17 only).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "catalog/platform.hpp"
#include "catalog/runtime_descriptor.hpp"
#include "error.hpp"

namespace launcher::runtime {

struct RuntimeRequest {
  std::string game;                       // selects the row of the Java matrix
  catalog::RuntimeDescriptor descriptor;  // signed (or a developer's) runtime description
  catalog::ArchName arch = catalog::ArchName::x86_64;
  catalog::OsName os = catalog::OsName::linux;  // picks the required members and "java(.exe)"
};

// The command every refusal of a request names.
inline constexpr std::string_view resolve_command = "resolve_runtime";
inline constexpr std::uint64_t max_runtime_archive_bytes = 1073741824;  // 1 GiB, inclusive
inline constexpr std::size_t max_runtime_files = 10000;                 // inclusive
inline constexpr std::uint32_t admitted_java_major = 17;

// The major version of MAJOR.MINOR.PATCH[+BUILD]; else InvalidArgument {"resolve_runtime",
// "runtime version must match MAJOR.MINOR.PATCH[+BUILD] with numeric fields"}.
std::expected<std::uint32_t, CoreError> runtime_major(std::string_view version);

// True when `game` has a matrix row ("ostrel", "bava") and `major` is its Java major.
bool matrix_allows(std::string_view game, std::uint32_t major);

// The admitted Java major, or the first refusal in this order (all InvalidArgument
// {"resolve_runtime", …}): unknown game, empty version, empty url, digest not 64 lowercase hex,
// zero size, size over the limit, too many files, inventory invalid, version shape, matrix.
// Reads only the request.
std::expected<std::uint32_t, CoreError> check_request(const RuntimeRequest& request);

}  // namespace launcher::runtime
