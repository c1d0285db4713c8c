// The canonical build identity of a launcher build: one SHA-256 over the sorted (path, size,
// file digest) lines of every file of the build, a format shared with the release packaging.
// Also the inventory walk it is computed over and the digest comparisons of the self-update.
// Pure functions and read-only walks; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/platform.hpp"
#include "error.hpp"

namespace launcher::selfupdate {

inline constexpr std::string_view receipt_file_name = "build-identity.json";
inline constexpr std::string_view macos_bundle_name = "Ostrel Games Launcher.app";

struct InventoryEntry {
  std::string relative_path;  // "/"-separated, invalid UTF-8 replaced by U+FFFD
  std::string bytes;
};

struct InventorySelection {
  std::filesystem::path root;
  std::optional<std::filesystem::path> excluded;
};

// The list must not be empty. Sorted by path bytes (stable); each entry feeds
// "{path}\0{size}\0{sha256 hex}\n".
std::string canonical_build_identity(std::vector<InventoryEntry> entries);

// macOS: the bundle, nothing excluded; Linux and Windows: the directory, its receipt excluded.
std::expected<InventorySelection, CoreError> inventory_selection(
    const std::filesystem::path& generation, catalog::OsName os);

// Appends (relative path, absolute path) for every regular file under `dir` (depth first); a
// link anywhere is refused, other special files are passed over.
std::expected<void, CoreError> collect_generation_files(
    const std::filesystem::path& root, const std::filesystem::path& dir,
    const std::optional<std::filesystem::path>& excluded,
    std::vector<std::pair<std::string, std::filesystem::path>>& out);

std::expected<std::string, CoreError> recompute_build_identity(
    const std::filesystem::path& generation, catalog::OsName os);

std::string sha256_hex(std::string_view bytes);
bool is_lower_hex_digest(std::string_view text);
// Constant time over equal lengths.
bool nonce_matches(std::string_view a, std::string_view b);

// A record's named text fields, in the order its rules check them.
using NamedTexts = std::initializer_list<std::pair<std::string_view, const std::string*>>;
// The name of the first field that is not a lowercase digest, or none.
std::optional<std::string_view> first_non_digest(NamedTexts fields);
// The name of the first empty field, or none.
std::optional<std::string_view> first_empty(NamedTexts fields);

}  // namespace launcher::selfupdate
