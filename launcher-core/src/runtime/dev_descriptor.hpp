// The developer runtime envelope that "dev.resolve_runtime" receives: a game and either a runtime
// descriptor to resolve through the development runtime store or the choice of the system Java.
//
// Envelope (JSON object, every member optional, null as absent, no other member):
//   "game" (string), "os" ("windows" | "linux" | "macos"; default the host's),
//   "arch" ("x86_64" | "aarch64"; default the host's), "runtime" (a runtime descriptor),
//   "system" (boolean, default false).
//
// Pure functions; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/platform.hpp"
#include "catalog/runtime_descriptor.hpp"
#include "error.hpp"

namespace launcher::runtime {

// The command every refusal of this file and of the system Java names.
inline constexpr std::string_view dev_resolve_command = "dev.resolve_runtime";

struct DevDescriptor {
  std::string game;                                   // "ostrel" or "bava"
  std::optional<catalog::RuntimeDescriptor> runtime;  // absent: the system Java
  catalog::OsName os = catalog::OsName::linux;
  catalog::ArchName arch = catalog::ArchName::x86_64;
};

// Reads the envelope; every failure is InvalidArgument {"dev.resolve_runtime", …}: "descriptor is
// not a runtime envelope: {reader's text}", "descriptor needs a game ('bava' or 'ostrel')",
// "unknown game '{}': no runtime matrix row", "unknown os '{}': windows/linux/macos", "unknown arch
// '{}': x86_64/aarch64", "'system' and 'runtime' are mutually exclusive", "system runtime requires
// the current host platform {os}/{arch}", "descriptor needs a runtime descriptor or
// 'system':true".
std::expected<DevDescriptor, CoreError> parse_dev_descriptor(std::string_view text);

// "x86_64" or "aarch64", exactly; else InvalidArgument {"dev.resolve_runtime", "unknown arch '{}':
// x86_64/aarch64"}.
std::expected<catalog::ArchName, CoreError> parse_arch_name(std::string_view text);

}  // namespace launcher::runtime
