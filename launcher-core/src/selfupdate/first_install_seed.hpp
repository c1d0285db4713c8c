// The first-install seed: the first launcher generation that a distribution carries beside its
// executable, verified and recorded in the generation pointer on a data root that has none.
// macOS: the bundle's resources hold a signed launcher release and a payload archive, which is
// checked against it, extracted and placed as a sealed generation like a staged candidate; Linux:
// a "generation" directory beside the executable or one level up, taken in place; Windows: the
// one directory inside "generations", named by its build identity, taken in place. Every variant
// is kept in every build and chosen by an `OsName`; callers pass this machine's.
//
// A Linux seed is run unsigned as the owner daemon, so a candidate counts only when the seed
// directory, its receipt and its entry are no links, belong to this user or root, and are not
// writable by others (group-writable only for the process's own group). Runs on the owner's
// starting thread; reads the disk and writes the pointer (and, on macOS, the placed generation).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/platform.hpp"
#include "checker/context.hpp"
#include "error.hpp"
#include "selfupdate/layout.hpp"

namespace launcher::selfupdate {

struct SeededGeneration {
  std::string build_identity;
  std::string version;                   // the signed release's on macOS, else the receipt's
  std::filesystem::path generation_dir;  // the pointer now names it

  friend bool operator==(const SeededGeneration&, const SeededGeneration&) = default;
};

// None when a pointer exists (nothing else is read) or no seed lies beside the executable. A
// missing processor counts as x86_64. `anchor` and `dev_mode` reach the release verification of
// a macOS seed unchanged.
std::expected<std::optional<SeededGeneration>, CoreError> seed_first_install(
    const SelfUpdateLayout& layout, catalog::OsName os, std::optional<catalog::ArchName> arch,
    const std::filesystem::path& executable, const checker::PollAnchor& anchor, bool dev_mode,
    std::uint64_t now_unix);

// The seed files of a macOS bundle, all under "Contents/Resources".
struct MacosSeedPaths {
  std::filesystem::path manifest;  // "initial-generation.manifest.json"
  std::filesystem::path sidecar;   // the manifest's name with ".sig"
  std::filesystem::path archive;   // "initial-generation[-{arch}].app.tar.gz"

  friend bool operator==(const MacosSeedPaths&, const MacosSeedPaths&) = default;
};

// The seed of the bundle whose "Contents" holds the executable's directory, when all three are
// regular files (links followed). The processor's own archive is preferred to the generic one.
std::optional<MacosSeedPaths> locate_macos_seed_for(const std::filesystem::path& executable,
                                                    std::optional<catalog::ArchName> arch);

// The seed manifest's top-level "channel"; nothing else of the document is checked here.
std::expected<std::string, CoreError> seed_manifest_channel(std::string_view manifest);

// Verifies the signed release, then places its macOS generation (the archive checked against the
// release's digest, extracted and sealed; a generation already placed is verified instead and the
// archive ignored) and writes the pointer. A partial placement stays for the next start.
std::expected<SeededGeneration, CoreError> install_macos_seed(
    const checker::PollAnchor& anchor, const SelfUpdateLayout& layout, std::string_view manifest,
    std::string_view sidecar, std::string_view archive, std::string_view channel,
    std::uint64_t now_unix, std::optional<std::pair<catalog::OsName, catalog::ArchName>> platform,
    bool dev_mode);

// Whether a seed refused by the ownership checks is logged. The seeding road warns; questions
// asked over and over (is this a launcher the window may leave?) stay quiet.
enum class RefusedSeedReport : std::uint8_t { warn, quiet };

// The parent's "generation" first, then the executable directory's; candidates that fail the
// ownership checks are passed over, with the warning "first-install seed at {} ignored: {}"
// unless `report` is quiet.
std::optional<std::filesystem::path> locate_linux_seed(
    const std::filesystem::path& executable, RefusedSeedReport report = RefusedSeedReport::warn);
std::expected<SeededGeneration, CoreError> install_linux_seed(const SelfUpdateLayout& layout,
                                                              const std::filesystem::path& seed,
                                                              catalog::OsName os,
                                                              catalog::ArchName arch);

std::optional<std::filesystem::path> locate_windows_seed(const std::filesystem::path& executable);
// The recomputed build identity and the receipt's version.
std::expected<std::pair<std::string, std::string>, CoreError> verify_windows_seed(
    const std::filesystem::path& seed, catalog::OsName os, catalog::ArchName arch);
std::expected<SeededGeneration, CoreError> install_windows_seed(const SelfUpdateLayout& layout,
                                                                const std::filesystem::path& seed,
                                                                catalog::OsName os,
                                                                catalog::ArchName arch);

// Why a Linux seed candidate may not be run, or none when it may.
std::optional<std::string> linux_seed_refusal(const std::filesystem::path& candidate,
                                              const std::filesystem::path& entry);

// "/tmp/.mount_*/a/b" gives "a/b"; anything else, or nothing after the mount point, none.
std::optional<std::string> mount_relative_path(const std::filesystem::path& executable);

}  // namespace launcher::selfupdate
