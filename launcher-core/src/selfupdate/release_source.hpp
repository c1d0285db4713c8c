// Where a launcher release is read from: an update origin (the part of the release URLs before
// the channel), or, in development mode only, a release file and its signature sidecar file.
// Plain values; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace launcher::selfupdate {

struct ReleaseFixture {
  std::filesystem::path release_path;
  std::filesystem::path sig_path;
};

using ReleaseSource = std::variant<std::string, ReleaseFixture>;

}  // namespace launcher::selfupdate
