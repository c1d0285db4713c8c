// Where the development runtime cache lies: "dev-runtimes" in the data root. The owner daemon
// removes whatever stands there at every start. Pure; any thread.
#pragma once

#include <filesystem>

namespace launcher::runtime {

inline std::filesystem::path dev_runtime_cache_root(const std::filesystem::path& data_root) {
  return data_root / "dev-runtimes";
}

}  // namespace launcher::runtime
