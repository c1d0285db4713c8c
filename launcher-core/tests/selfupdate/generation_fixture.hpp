// Lays down a Linux launcher generation for tests: the given files plus a receipt whose identity
// is the files' canonical build identity.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "selfupdate/build_identity.hpp"
#include "support/file_bytes.hpp"

namespace launcher::testing {

// Returns the build identity. Parent directories of the files are created.
inline std::string write_linux_generation(
    const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& files,
    std::string_view version = "0.1.28") {
  std::vector<selfupdate::InventoryEntry> entries;
  for (const auto& [rel, bytes] : files) {
    std::filesystem::create_directories((dir / rel).parent_path());
    write_bytes(dir / rel, bytes);
    entries.push_back({rel, bytes});
  }
  const std::string identity = selfupdate::canonical_build_identity(entries);
  write_bytes(dir / "build-identity.json",
              fmt::format(R"({{"version":"{}","target":"ostrel-launcher-v1","os":"linux",)"
                          R"("arch":"x86_64","build_identity":"{}"}})",
                          version, identity));
  return identity;
}

}  // namespace launcher::testing
