// A launcher generation on disk: its receipt ("build-identity.json"), its verification against an
// expected version and build identity, the read-only seal laid on it once in place, and the
// executable that starts it on each operating system. Read-only except for the seal; any thread.
//
// Stable: the receipt's keys, the entry point names and the check names of the mismatches.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/platform.hpp"
#include "codec/codec.hpp"
#include "error.hpp"

namespace launcher::selfupdate {

inline constexpr std::string_view linux_entry_extension = ".AppImage";
inline constexpr std::string_view windows_entry_name = "ostrel-launcher.exe";
inline constexpr std::string_view macos_entry_in_bundle = "Contents/MacOS/ostrel-launcher";

struct GenerationReceipt {
  std::string version;
  std::string target;  // always the launcher release signing role
  std::string os;
  std::string arch;
  std::string build_identity;

  friend bool operator==(const GenerationReceipt&, const GenerationReceipt&) = default;
};

// The receipt's "version"; read and parse failures are `Io`.
std::expected<std::string, CoreError> read_receipt_version(const std::filesystem::path& generation);

// The seven checks in order (receipt readable, parseable, target, platform, version, identity,
// recomputed inventory identity); a mismatch is `VerificationMismatch` "self-update" naming the
// check. Returns the receipt's version.
std::expected<std::string, CoreError> verify_generation(const std::filesystem::path& generation,
                                                        catalog::OsName os, catalog::ArchName arch,
                                                        std::string_view expected_version,
                                                        std::string_view expected_identity);

// An existing directory whose receipt's version is `expected_version` (when given), verified.
std::expected<std::string, CoreError> validate_installed_generation(
    const std::string& generation, catalog::OsName os, catalog::ArchName arch,
    const std::optional<std::string>& expected_version, std::string_view expected_identity);

// Clears the write bits of every non-directory file of the tree; directories keep theirs so the
// generation can later be removed. Stops at the first failure, never restores.
std::expected<void, CoreError> make_generation_read_only(const std::filesystem::path& root);

// macOS and Windows: formed without touching the disk; Linux: the one regular "*.AppImage"
// directly in the directory.
std::expected<std::filesystem::path, CoreError> generation_entry_point(
    const std::filesystem::path& generation, catalog::OsName os);

}  // namespace launcher::selfupdate

namespace launcher::codec {

template <>
struct RecordTraits<selfupdate::GenerationReceipt> {
  using R = selfupdate::GenerationReceipt;
  static constexpr std::string_view name = "GenerationReceipt";
  static constexpr auto fields = std::tuple{
      field("version", &R::version),
      field("target", &R::target),
      field("os", &R::os),
      field("arch", &R::arch),
      field("build_identity", &R::build_identity),
  };
};

}  // namespace launcher::codec

LAUNCHER_CODEC_EXTERN(launcher::selfupdate::GenerationReceipt);
