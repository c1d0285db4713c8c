// A launcher distribution as its download lays it out: `executable` copied to
// dist/"ostrel-launcher" with the window module beside it and, as the first-install seed, a
// generation dist/"generation" holding the executable under the Linux entry name, the module and
// a receipt naming the build identity of both. Tests only.
#pragma once

#include <filesystem>
#include <string>

#include "support/generation_tree.hpp"

namespace launcher::testing {

struct DistSeed {
  std::filesystem::path launcher;    // dist/"ostrel-launcher"
  std::filesystem::path generation;  // dist/"generation"
  std::filesystem::path entry;       // the generation's "ostrel-launcher.AppImage"
  std::string identity;
};

inline DistSeed lay_out_dist_seed(const std::filesystem::path& dist,
                                  const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  using namespace launcher::app::testing;
  DistSeed seed{dist / "ostrel-launcher",
                dist / "generation",
                dist / "generation" / generation_entry_name,
                {}};
  const fs::path module = window_module_beside(executable);
  fs::create_directories(dist);
  fs::copy_file(executable, seed.launcher);
  fs::copy_file(module, dist / launcher::app::window_module_name);
  seed.identity =
      lay_out_generation_tree(seed.generation, "0.1.28", whole_file_bytes(executable), module);
  return seed;
}

}  // namespace launcher::testing
