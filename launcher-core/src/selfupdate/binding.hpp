// Which generation an executable belongs to: the generation directory that holds it, the one an
// upgrade child takes as its own (a forwarded `OSTREL_GENERATION_DIR` first, then on Linux the
// generation of `APPIMAGE`), and the proof that a running child executable belongs to the
// generation it was bound to, including the Linux road through an AppImage mount. Every
// `OsName` variant is kept and chosen by the caller, who passes this machine's.
//
// Errors are `InvalidArgument` "apply_self_update". Reads the disk and the environment afresh on
// every call; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "catalog/platform.hpp"
#include "error.hpp"

namespace launcher::selfupdate {

// By ancestors only: the parent (Windows, Linux) or the fourth ancestor (macOS).
std::expected<std::filesystem::path, CoreError> own_generation_dir(
    const std::filesystem::path& executable, catalog::OsName os);

// The canonical directory of an outer AppImage, which must hold "build-identity.json".
std::expected<std::filesystem::path, CoreError> resolve_outer_generation(
    const std::filesystem::path& outer_image);

std::expected<std::filesystem::path, CoreError> child_generation_dir(
    const std::filesystem::path& executable, catalog::OsName os);

// "upgrade child executable is not bound to its verified generation ({reason}); exiting".
std::expected<void, CoreError> verify_child_exe_against_generation(
    const std::filesystem::path& executable, const std::filesystem::path& bound_generation,
    catalog::OsName os);

// The Linux AppImage proof against a mount table file; every failure is false.
bool mount_exe_bound_to_outer_with_mountinfo(const std::filesystem::path& executable,
                                             const std::filesystem::path& bound_generation,
                                             const std::optional<std::filesystem::path>& outer,
                                             const std::filesystem::path& mountinfo);

// `OSTREL_UPGRADE_DATA_ROOT` when set and not all (Unicode) white space (unchanged), else
// `fallback`.
std::filesystem::path upgrade_data_root(const std::filesystem::path& fallback);

}  // namespace launcher::selfupdate
