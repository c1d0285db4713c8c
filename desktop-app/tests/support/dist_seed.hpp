// A launcher distribution as its download lays it out: `executable` copied to
// dist/"ostrel-launcher" and, as the first-install seed, to dist/"generation" under the Linux
// entry name with a receipt naming its build identity. Tests only.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "selfupdate/build_identity.hpp"

namespace launcher::testing {

struct DistSeed {
  std::filesystem::path launcher;    // dist/"ostrel-launcher"
  std::filesystem::path generation;  // dist/"generation"
  std::filesystem::path entry;       // the generation's "ostrel-launcher.AppImage"
  std::string identity;
};

inline DistSeed lay_out_dist_seed(const std::filesystem::path& dist,
                                  const std::filesystem::path& executable) {
  DistSeed seed{dist / "ostrel-launcher",
                dist / "generation",
                dist / "generation" / "ostrel-launcher.AppImage",
                {}};
  std::filesystem::create_directories(seed.generation);
  std::filesystem::copy_file(executable, seed.launcher);
  std::filesystem::copy_file(executable, seed.entry);
  std::ifstream in(seed.entry, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  seed.identity = selfupdate::canonical_build_identity({{"ostrel-launcher.AppImage", bytes}});
  std::ofstream(seed.generation / "build-identity.json")
      << R"({"version":"0.1.28","target":"ostrel-launcher-v1","os":"linux","arch":"x86_64",)"
      << R"("build_identity":")" << seed.identity << "\"}";
  return seed;
}

}  // namespace launcher::testing
