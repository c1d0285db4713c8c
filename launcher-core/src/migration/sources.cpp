/*
 * Sorts candidate legacy sources into migration targets or the staff home, and finds candidates on
 * disk. Homes are recognised by their last path name alone, against a fixed table, with the staff
 * name checked first. Portable folders must be real directories, and their kind comes from which
 * regular files they hold. Bundle discovery lists folders and keeps directory entries ending in
 * ".app" that mention either game. All of these share three helpers: listing names without
 * throwing, reading an entry's own kind without following links, and sorting by path so that
 * results do not depend on directory listing order.
 */
#include "migration/sources.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "migration/export_reader.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::migration {
namespace {

// The client-data text is also what default_receipt_source_kind hands out, so the parser and the
// receipt default stay in step.
constexpr std::string_view client_data_text = "client-data";
constexpr std::string_view installed_launcher_text = "installed-launcher";
// Tested before the legacy table in both classifiers, so a staff home is always reported and never
// becomes a LegacyTarget.
constexpr std::string_view staff_home_name = ".ostrelrunelite-staff";

struct LegacyHome {
  std::string_view name;
  std::string_view game;
  std::string_view channel;
};
// Names are distinct, so at most one entry matches; any home name not listed here is refused by
// classify_source_home.
constexpr std::array<LegacyHome, 4> legacy_homes = {{
    {".ostrelrunelite", "ostrel", "live"},
    {".ostrelrunelite-beta", "ostrel", "beta"},
    {".bavarunelite", "bava", "live"},
    {".bavavonk", "bava", "live"},
}};

// The lossy conversion replaces each invalid sequence with U+FFFD, which changes the bytes, so the
// input is valid only when it comes back unchanged.
bool valid_utf8(std::string_view bytes) {
  return text::utf8_lossy(bytes) == bytes;
}

// The entry's own kind, links not followed; none when it cannot be read.
std::optional<mode_t> own_kind(const std::filesystem::path& path) {
  struct stat status {};
  // lstat reports a symbolic link as a link rather than as its target, so a link to a directory or
  // file never counts as one.
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  // Only the type bits are kept, so callers can compare directly with S_IFREG or S_IFDIR.
  return status.st_mode & S_IFMT;
}

bool is_regular_entry(const std::filesystem::path& path) {
  // A missing or unreadable entry gives no kind, which compares unequal to S_IFREG, so it reads as
  // not regular.
  return own_kind(path) == S_IFREG;
}

// Sorted by path, component by component (what `std::filesystem::path`'s order is). Entries with
// equal paths are equal whole, so an unstable sort gives what a stable one would.
template <class T, class Key>
void sort_by_path(std::vector<T>& items, Key key) {
  std::sort(items.begin(), items.end(),
            [&](const T& a, const T& b) { return key(a).compare(key(b)) < 0; });
}

// The names in a directory; nothing when it cannot be listed. Unreadable entries are left out.
std::vector<std::string> listed_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload turns an unlistable directory into an empty result instead of an
  // exception.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return names;
  // An error partway through ends the listing and keeps the names already gathered.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // The raw native bytes are kept; callers that need UTF-8 check it themselves.
    names.push_back(it->path().filename().native());
  }
  return names;
}

}  // namespace

CoreError migrate_invalid(std::string message) {
  return CoreError::invalid_argument(std::string(migrate_command), std::move(message));
}

std::string_view source_kind_text(SourceKind kind) {
  // There are only two kinds, so anything other than ClientData is the installed-launcher text.
  return kind == SourceKind::ClientData ? client_data_text : installed_launcher_text;
}

std::expected<SourceKind, CoreError> parse_source_kind(std::string_view text) {
  // The match is exact and case-sensitive: "Client-Data" is refused.
  if (text == client_data_text) return SourceKind::ClientData;
  if (text == installed_launcher_text) return SourceKind::InstalledLauncher;
  return std::unexpected(migrate_invalid(fmt::format(
      "unknown source kind '{}': expected 'client-data' or 'installed-launcher'", text)));
}

std::string_view default_receipt_source_kind() {
  return client_data_text;
}

// Works on the native text byte by byte, so a trailing slash is ignored. For example,
// "/home/u/.bavavonk//" is trimmed to "/home/u/.bavavonk" and gives ".bavavonk". "/" stays "/" and
// has nothing after its slash, so it gives none.
std::optional<std::string> last_component(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

std::string path_label(const std::filesystem::path& path) {
  return text::utf8_lossy(path.native());
}

std::expected<SourceClassification, CoreError> classify_source_home(
    const std::filesystem::path& path) {
  const auto name = last_component(path);
  // The refusal below puts the bare name into its message, which is valid UTF-8 only because of
  // this check.
  if (!name || !valid_utf8(*name)) {
    return std::unexpected(migrate_invalid(
        fmt::format("source home '{}' has no classifiable directory name", path_label(path))));
  }
  if (*name == staff_home_name) return StaffSource{path_label(path), path};
  for (const auto& home : legacy_homes) {
    if (*name == home.name) {
      // The game and channel come from the table row; the label is the whole path, not just the
      // matched name.
      return LegacyTarget{std::string(home.game), std::string(home.channel), path, path_label(path),
                          SourceKind::ClientData};
    }
  }
  return std::unexpected(migrate_invalid(
      fmt::format("unrecognised legacy home '{}': refusing (no silent merges)", *name)));
}

std::vector<std::pair<std::filesystem::path, SourceClassification>> detect_legacy_homes_under(
    const std::filesystem::path& dir) {
  std::vector<std::pair<std::filesystem::path, SourceClassification>> found;
  for (const auto& name : listed_names(dir)) {
    const auto entry = dir / name;
    // Links and non-directories are skipped before classification, so a link named
    // ".ostrelrunelite" is never detected.
    if (own_kind(entry) != S_IFDIR) continue;
    // Unrecognised names are refused by classify_source_home and simply left out here.
    if (auto classified = classify_source_home(entry)) {
      found.emplace_back(entry, std::move(*classified));
    }
  }
  sort_by_path(found, [](const auto& pair) -> const std::filesystem::path& { return pair.first; });
  return found;
}

std::expected<SourceClassification, CoreError> classify_portable_source(
    const std::filesystem::path& path, std::optional<SourceKind> kind) {
  const auto label = path_label(path);
  struct stat status {};
  // lstat means a link at the source path itself fails the directory test below and is refused.
  if (::lstat(path.c_str(), &status) != 0) {
    // errno is captured at once, before formatting can overwrite it.
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(
        migrate_invalid(fmt::format("source '{}' unreadable: {}", label, ec.message())));
  }
  if (!S_ISDIR(status.st_mode)) {
    return std::unexpected(
        migrate_invalid(fmt::format("source '{}' is not a directory: refusing", label)));
  }
  // The staff check is by name and comes before any look at contents, so a staff home holding an
  // export is still reported as staff.
  if (const auto name = last_component(path); name && *name == staff_home_name) {
    return StaffSource{label, path};
  }
  std::optional<SourceKind> detected;
  // An export takes precedence over settings; a folder holding both is detected as client-data.
  if (is_regular_entry(path / export_file_name)) {
    detected = SourceKind::ClientData;
  } else if (is_regular_entry(path / "settings.json") ||
             is_regular_entry(path / "Contents" / "Resources" / "settings.json")) {
    detected = SourceKind::InstalledLauncher;
  }
  if (!detected) {
    return std::unexpected(migrate_invalid(fmt::format(
        "source '{}' holds neither a client export ({}) nor launcher settings: refusing (no "
        "silent merges)",
        label, export_file_name)));
  }
  // An explicit kind overrides the detected one but cannot skip detection. For example, kind
  // InstalledLauncher on a folder holding only an export gives an InstalledLauncher target, while
  // a folder holding neither file is refused whatever kind is given.
  return LegacyTarget{{}, {}, path, label, kind.value_or(*detected)};
}

MacosBundleDiscovery MacosBundleDiscovery::system() {
  std::vector<std::filesystem::path> roots{"/Applications"};
  // An empty HOME is treated the same as an unset one.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    roots.push_back(std::filesystem::path(home) / "Applications");
  }
  return MacosBundleDiscovery(std::move(roots));
}

std::vector<DiscoveredInstallRoot> MacosBundleDiscovery::launcher_roots() const {
  constexpr std::string_view bundle_suffix = ".app";
  std::vector<DiscoveredInstallRoot> found;
  for (const auto& root : roots_) {
    for (const auto& name : listed_names(root)) {
      if (!valid_utf8(name) || name.size() < bundle_suffix.size() ||
          !name.ends_with(bundle_suffix)) {
        continue;
      }
      // Unicode lower case leaves ASCII letters the only ones that can form these two words.
      std::string lower = name;
      // Casting through unsigned char keeps bytes of 0x80 and above valid arguments to tolower.
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // This is a substring test anywhere in the name: "OstrelLauncher.app" becomes
      // "ostrellauncher.app" and is kept.
      if (lower.find("ostrel") == std::string::npos && lower.find("bava") == std::string::npos) {
        continue;
      }
      const auto entry = root / name;
      // The entry kind is checked only after the name filter, so lstat runs on candidates alone; a
      // link named "Bava.app" is skipped.
      if (own_kind(entry) != S_IFDIR) continue;
      found.push_back({entry, fmt::format("bundle:{}", name)});
    }
  }
  // One sort spans every root, so the final order is by full path, not by root order.
  sort_by_path(found, [](const auto& r) -> const std::filesystem::path& { return r.path; });
  return found;
}

}  // namespace launcher::migration
