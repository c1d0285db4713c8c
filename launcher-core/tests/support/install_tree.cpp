/*
 * Builds on-disk fixtures for tests of the install store. make_release edits the template from
 * manifest_value into a manifest for the running platform that lists the given files, and keeps
 * its serialized bytes and their digest. target_dir, cache_release and place_generation then write
 * below install_root/<game>/<channel> using that digest, so each release they take must come from
 * make_release. cache_release writes the manifest and its receipt; place_generation writes one
 * generation's files and a completion record naming the same digest.
 */
#include "support/install_tree.hpp"

#include <gtest/gtest.h>

#include "catalog/platform.hpp"
#include "codec/codec.hpp"
#include "crypto/sha256.hpp"
#include "install/completion_record.hpp"
#include "install/platform.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_documents.hpp"
#include "trust/receipt.hpp"

namespace launcher::testing {

TestRelease make_release(std::vector<ReleaseFile> files, std::uint64_t release_sequence,
                         std::string_view game, std::string_view channel) {
  auto value = manifest_value("k1", "public", release_sequence);
  value["game"] = std::string(game);
  value["channel"] = std::string(channel);
  const auto platform = install::current_platform();
  EXPECT_TRUE(platform);
  // Only the template's first platform bundle is rewritten, and only its os and arch words are
  // changed to match this build.
  auto& bundle = value["platforms"][0];
  bundle["os"] = std::string(catalog::os_word(platform->first));
  bundle["arch"] = std::string(catalog::arch_word(platform->second));
  // Taken by value before the artifacts array is replaced below; every listed file gets this first
  // template artifact's URL.
  const auto url = bundle["artifacts"][0]["url"];
  auto artifacts = nlohmann::ordered_json::array();
  for (const auto& file : files) {
    artifacts.push_back({{"name", file.name},
                         {"url", url},
                         {"sha256", crypto::sha256_hex(file.bytes)},
                         {"size", file.bytes.size()}});
  }
  bundle["artifacts"] = artifacts;
  TestRelease release;
  release.game = std::string(game);
  release.channel = std::string(channel);
  // The digest covers exactly these bytes, which cache_release writes unchanged, so the cached
  // file's name and its content agree.
  release.bytes = value.dump();
  release.digest = crypto::sha256_hex(release.bytes);
  // Parsed back so `manifest` holds the release sequence; on failure it stays default-constructed
  // and the test has already recorded the failure.
  auto manifest = catalog::manifest_from_json_bytes(release.bytes);
  EXPECT_TRUE(manifest) << manifest.error().text();
  if (manifest) release.manifest = std::move(*manifest);
  release.files = std::move(files);
  return release;
}

std::filesystem::path target_dir(const std::filesystem::path& install_root,
                                 const TestRelease& release) {
  return install_root / release.game / release.channel;
}

void cache_release(const std::filesystem::path& install_root, const TestRelease& release,
                   bool developer) {
  const auto dir = target_dir(install_root, release) / (developer ? "manifests-dev" : "manifests");
  std::filesystem::create_directories(dir);
  trust::InstallReceipt receipt;
  receipt.game = release.game;
  receipt.channel = release.channel;
  receipt.release_sequence = release.manifest.release_sequence;
  receipt.manifest_digest = release.digest;
  // Key id "k1" matches the id given to manifest_value in make_release.
  receipt.key_id = "k1";
  receipt.anchor_version = 1;
  write_bytes(dir / (release.digest + ".json"), release.bytes);
  write_bytes(dir / (release.digest + ".receipt.json"), codec::to_text(receipt));
}

void place_generation(const std::filesystem::path& install_root, const TestRelease& release,
                      std::uint64_t generation, std::string_view operation_id) {
  const auto target = target_dir(install_root, release);
  // For example, generation 3 of ostrel/live lands in <root>/ostrel/live/versions/<digest>/3.
  const auto dir = target / "versions" / release.digest / std::to_string(generation);
  std::filesystem::create_directories(dir);
  for (const auto& file : release.files) {
    const auto path = dir / file.name;
    // File names may hold subdirectories, so each file's own parent is created.
    std::filesystem::create_directories(path.parent_path());
    write_bytes(path, file.bytes);
  }
  // The verified file count is the number of files written above.
  const install::CompletionRecord record{release.digest, generation, release.files.size(),
                                         release.manifest.release_sequence,
                                         std::string(operation_id)};
  // The record sits in the target directory beside `versions`, not inside the generation
  // directory.
  write_bytes(target / install::completion_record_name(release.digest, generation),
              install::encode_completion_record(record));
}

}  // namespace launcher::testing
