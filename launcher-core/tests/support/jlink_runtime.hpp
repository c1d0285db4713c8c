// A real Java runtime for tests: the machine's JDK 17 jlink makes "java.base" once per build tree
// (under a lock, so parallel test processes share one), and it is packed as a tar.gz holding file
// members only, beside its descriptor values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/runtime_descriptor.hpp"

namespace launcher::testing {

struct JlinkRuntime {
  std::filesystem::path tree;               // the runtime jlink wrote
  std::filesystem::path tar_gz;             // the runtime packed below a top directory "jdk"
  std::string version;                      // the JDK's own banner version, as "17.0.15"
  std::string sha256;                       // of the tar.gz
  std::uint64_t size = 0;                   // of the tar.gz
  std::vector<catalog::RuntimeFile> files;  // sorted by name, relative to the runtime
};

// Fails the test (fatally) when the fixture cannot be made.
const JlinkRuntime& jlink_runtime();

}  // namespace launcher::testing
