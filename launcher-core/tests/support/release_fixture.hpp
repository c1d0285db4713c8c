// A game release for install tests: a manifest of game "ostrel", channel "live" whose linux/x86_64
// bundle holds the files given (served under https://client.ostrel.example/live/<name>), its exact
// bytes and the verified install input a trust store would give for them. Diffs may be added to an
// artifact before the manifest is built.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "catalog/artifact.hpp"
#include "trust/receipt.hpp"

namespace launcher::testing {

struct ServedFile {
  ServedFile(std::string name_, std::string body_, std::vector<catalog::ArtifactDiff> diffs_ = {})
      : name(std::move(name_)), body(std::move(body_)), diffs(std::move(diffs_)) {}
  std::string name;
  std::string body;
  std::vector<catalog::ArtifactDiff> diffs;
};

class ReleaseFixture {
 public:
  ReleaseFixture(std::vector<ServedFile> files, std::uint64_t release_sequence = 5,
                 std::string key_id = "test-root-01");

  const std::vector<ServedFile>& files() const { return files_; }
  // The manifest as signed (compact JSON text).
  const std::string& bytes() const { return bytes_; }
  // What verification yields: the manifest, its bytes, the receipt and the digest.
  trust::InstallInput input(bool dev_manifest = false) const;
  std::string digest() const;
  // URL path (as routed on the test server) to body, for every file and diff blob.
  std::map<std::string, std::string> bodies() const;
  static std::string url_of(std::string_view name);
  static std::string path_of(std::string_view name);

  std::map<std::string, std::string> blobs;  // diff URL path to blob bytes

 private:
  std::vector<ServedFile> files_;
  std::uint64_t release_sequence_;
  std::string key_id_;
  std::string bytes_;
};

}  // namespace launcher::testing
