/*
 * Builds a game manifest for install tests and keeps it as one fixed byte string. The constructor
 * fills the stock manifest's first platform with one artifact per file, hashed and sized from that
 * file's real body, then stores the result as compact JSON. digest, input and bodies all derive
 * from those stored bytes.
 */
#include "support/release_fixture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/game_manifest.hpp"
#include "catalog/url_policy.hpp"
#include "codec/codec.hpp"
#include "crypto/sha256.hpp"
#include "support/signed_documents.hpp"

namespace launcher::testing {

// Every file sits under /live/, so this path is both the URL path named in the manifest and the
// key used in bodies().
std::string ReleaseFixture::path_of(std::string_view name) {
  return "/live/" + std::string(name);
}

std::string ReleaseFixture::url_of(std::string_view name) {
  return "https://" + std::string(catalog::client_download_host) + path_of(name);
}

ReleaseFixture::ReleaseFixture(std::vector<ServedFile> files, std::uint64_t release_sequence,
                               std::string key_id)
    : files_(std::move(files)), release_sequence_(release_sequence), key_id_(std::move(key_id)) {
  // Starts from the stock manifest, whose single placeholder artifact is replaced below.
  auto manifest = manifest_value(key_id_, "public", release_sequence_);
  auto artifacts = nlohmann::ordered_json::array();
  for (const auto& file : files_) {
    nlohmann::ordered_json artifact = {{"name", file.name},
                                       {"url", url_of(file.name)},
                                       {"sha256", crypto::sha256_hex(file.body)},
                                       {"size", file.body.size()}};
    // An artifact without diffs gets no diffs member at all, rather than an empty array.
    if (!file.diffs.empty()) {
      auto diffs = nlohmann::ordered_json::array();
      for (const auto& diff : file.diffs) {
        diffs.push_back({{"name", diff.name},
                         {"format", diff.format},
                         {"from", diff.from},
                         {"from_hash", diff.from_hash},
                         {"url", diff.url},
                         {"sha256", diff.sha256},
                         {"size", diff.size}});
      }
      artifact["diffs"] = diffs;
    }
    artifacts.push_back(artifact);
  }
  manifest["platforms"][0]["artifacts"] = artifacts;
  // ordered_json keeps insertion order, so equal fixtures dump to identical bytes and therefore
  // identical digests.
  bytes_ = manifest.dump();
}

std::string ReleaseFixture::digest() const {
  return crypto::sha256_hex(bytes_);
}

trust::InstallInput ReleaseFixture::input(bool dev_manifest) const {
  auto manifest = catalog::manifest_from_json_bytes(bytes_);
  EXPECT_TRUE(manifest);
  trust::InstallInput input;
  input.manifest = *manifest;
  input.manifest_bytes = bytes_;
  input.manifest_digest = digest();
  input.receipt = trust::InstallReceipt{
      1, input.manifest.game, input.manifest.channel, release_sequence_, digest(), key_id_, 1};
  input.dev_manifest = dev_manifest;
  return input;
}

std::map<std::string, std::string> ReleaseFixture::bodies() const {
  // Diff blobs go in first; a file body at the same path replaces the blob.
  std::map<std::string, std::string> out = blobs;
  for (const auto& file : files_) out[path_of(file.name)] = file.body;
  return out;
}

}  // namespace launcher::testing
