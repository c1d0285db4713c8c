// The Java executable of a launch, held by its path, and the check of its bytes against the
// runtime inventory right before each use.
//
// Blocking file reads; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace launcher::launch {

// The inventory name of the executable a managed runtime is started through.
inline constexpr std::string_view runtime_java_name = "bin/java";

class PinnedJava {
 public:
  // An existing regular file (links followed); else `Io` "java is not a file: {path}".
  static std::expected<PinnedJava, CoreError> open(std::filesystem::path path);

  // The file's SHA-256 must be `expected_sha256`; else `VerificationMismatch` {operation_id,
  // "runtime:bin/java", "sha256={expected}", "sha256={actual}" or "unreadable: {error}"}. The file
  // is hashed as it streams, never held whole.
  static std::expected<void, CoreError> verify_hash(const std::filesystem::path& path,
                                                    std::string_view expected_sha256,
                                                    std::string_view operation_id);

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PinnedJava(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace launcher::launch
