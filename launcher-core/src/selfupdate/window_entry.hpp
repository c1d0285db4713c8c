// The window process's hand-over: the executable of the active generation that a window started
// from an installed launcher elsewhere should hand over to, and whether an executable is an
// installed launcher at all. Failures are answers (none, false), never errors. Reads the disk
// afresh on every call; any thread.
//
// While the data root is being handed to another generation (a self-update journal in
// "handoff_pending", "stabilizing", "rollback_pending" or an "activation_complete" that still
// binds its child; or one that cannot be read) no generation is selected: the one the pointer
// names may not serve yet and may still be rolled back.
#pragma once

#include <filesystem>
#include <optional>

#include "catalog/platform.hpp"
#include "selfupdate/layout.hpp"

namespace launcher::selfupdate {

std::optional<std::filesystem::path> selected_window_entry(const SelfUpdateLayout& layout,
                                                           catalog::OsName os,
                                                           const std::filesystem::path& started);

bool is_installed_launcher(const std::filesystem::path& install_root,
                           const std::filesystem::path& candidate);

// An owned copy of the running executable's path, taken once at start.
std::filesystem::path started_launcher_path(const std::filesystem::path& executable);

}  // namespace launcher::selfupdate
