// A Linux launcher generation as a release lays it out: its entry (the one ".AppImage" file), the
// window module beside it and the receipt, whose build identity covers every file of the tree.
// Tests only.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "selfupdate/build_identity.hpp"
#include "window_module.hpp"

namespace launcher::app::testing {

inline constexpr std::string_view generation_entry_name = "ostrel-launcher.AppImage";

// A whole file in one read: byte-wise stream reading takes minutes for a sanitizer build's
// executable.
inline std::string whole_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The window module the build placed beside `executable`.
inline std::filesystem::path window_module_beside(const std::filesystem::path& executable) {
  return executable.parent_path() / window_module_name;
}

// The build identity of every regular file below `tree` but its top-level receipt.
inline std::string tree_build_identity(const std::filesystem::path& tree) {
  std::vector<selfupdate::InventoryEntry> entries;
  for (const auto& file : std::filesystem::recursive_directory_iterator(tree)) {
    if (!file.is_regular_file() || file.path() == tree / selfupdate::receipt_file_name) continue;
    entries.push_back({file.path().lexically_relative(tree).string(), whole_file_bytes(file)});
  }
  return selfupdate::canonical_build_identity(std::move(entries));
}

// Writes `entry_bytes` as the entry (mode 0755) and a copy of `module` into `tree`, then the
// receipt of `version` over the whole tree; gives the build identity.
inline std::string lay_out_generation_tree(const std::filesystem::path& tree,
                                           std::string_view version, std::string_view entry_bytes,
                                           const std::filesystem::path& module) {
  namespace fs = std::filesystem;
  fs::create_directories(tree);
  const fs::path entry = tree / generation_entry_name;
  std::ofstream(entry, std::ios::binary | std::ios::trunc)
      .write(entry_bytes.data(), static_cast<std::streamsize>(entry_bytes.size()));
  fs::permissions(entry, fs::perms(0755));
  fs::copy_file(module, tree / window_module_name, fs::copy_options::overwrite_existing);
  const std::string identity = tree_build_identity(tree);
  std::ofstream(tree / selfupdate::receipt_file_name, std::ios::binary | std::ios::trunc)
      << R"({"version":")" << version
      << R"(","target":"ostrel-launcher-v1","os":"linux","arch":"x86_64","build_identity":")"
      << identity << "\"}";
  return identity;
}

}  // namespace launcher::app::testing
