// Releases and committed generations on disk for tests of the install store: a manifest for this
// build's platform listing chosen files, its verified-cache entry, and a generation directory
// with its completion record, written the way the store writes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/game_manifest.hpp"
#include "install/generation_ref.hpp"

namespace launcher::testing {

struct ReleaseFile {
  std::string name;  // relative path inside the generation
  std::string bytes;
};

struct TestRelease {
  std::string game;
  std::string channel;
  std::string bytes;   // the manifest's bytes
  std::string digest;  // their SHA-256
  catalog::GameManifest manifest;
  std::vector<ReleaseFile> files;

  install::GenerationRef at(std::uint64_t generation) const { return {digest, generation}; }
};

// A manifest of `game`/`channel` at `release_sequence` whose bundle for this build's platform
// lists `files`.
TestRelease make_release(std::vector<ReleaseFile> files, std::uint64_t release_sequence = 5,
                         std::string_view game = "ostrel", std::string_view channel = "live");

// The target's directory below the install root.
std::filesystem::path target_dir(const std::filesystem::path& install_root,
                                 const TestRelease& release);

// Writes "<digest>.json" and "<digest>.receipt.json" into the target's "manifests" (or
// "manifests-dev") directory, creating directories as needed.
void cache_release(const std::filesystem::path& install_root, const TestRelease& release,
                   bool developer = false);

// Writes the files into versions/<digest>/<generation>/ and the completion record beside them.
void place_generation(const std::filesystem::path& install_root, const TestRelease& release,
                      std::uint64_t generation, std::string_view operation_id = "op-test");

}  // namespace launcher::testing
