// The sources a legacy migration may take from, and their classification: earlier client homes
// (found by their exact directory names), portable folders holding a client export or an earlier
// launcher's settings, and earlier launchers' application bundles.
//
// Everything here is a plain function of the file system as it stands: it lists directories and
// reads entry names and kinds, and never opens a file, writes or logs. Refusals are
// InvalidArgument {"migrate_existing", ...}; detection and discovery never fail, they leave out
// what they cannot read. Any thread, several at once.
//
// Stable: the text forms of `SourceKind` reach requests and the migration receipt.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace launcher::migration {

inline constexpr std::string_view migrate_command = "migrate_existing";

// Refusal of a migration request, its sources or its manifest.
CoreError migrate_invalid(std::string message);

enum class SourceKind {
  ClientData,         // "client-data": legacy game files listed by the client's export
  InstalledLauncher,  // "installed-launcher": an earlier launcher whose settings are imported
};
std::string_view source_kind_text(SourceKind kind);

// Exactly "client-data" or "installed-launcher"; else "unknown source kind '{}': expected
// 'client-data' or 'installed-launcher'".
std::expected<SourceKind, CoreError> parse_source_kind(std::string_view text);

// The kind a receipt entry takes when it names none: "client-data".
std::string_view default_receipt_source_kind();

// One migration target. `game` and `channel` are empty until known (portable sources take them
// from their export; bundles have none). `source` is the path as received or found, neither made
// absolute nor resolved.
struct LegacyTarget {
  std::string game;
  std::string channel;
  std::filesystem::path source;
  std::string label;  // a home or portable source: the whole path, invalid UTF-8 as U+FFFD
  SourceKind kind = SourceKind::ClientData;
  friend bool operator==(const LegacyTarget&, const LegacyTarget&) = default;
};

// The staff client home: reported, never migrated.
struct StaffSource {
  std::string label;
  std::filesystem::path path;
  friend bool operator==(const StaffSource&, const StaffSource&) = default;
};

using SourceClassification = std::variant<LegacyTarget, StaffSource>;

// The last name of a path: trailing separators are ignored; "/", "", and a path ending in "." or
// ".." have none.
std::optional<std::string> last_component(const std::filesystem::path& path);

// The path's text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string path_label(const std::filesystem::path& path);

// Classifies a home by its last name alone (the path is not examined): ".ostrelrunelite",
// ".ostrelrunelite-beta", ".bavarunelite", ".bavavonk" and the staff home ".ostrelrunelite-staff".
std::expected<SourceClassification, CoreError> classify_source_home(
    const std::filesystem::path& path);

// Every classifiable home directly inside `dir` (directories only; a link is skipped), sorted by
// path. An unlistable directory gives nothing.
std::vector<std::pair<std::filesystem::path, SourceClassification>> detect_legacy_homes_under(
    const std::filesystem::path& dir);

// Classifies a portable source by its name and contents: "migration-export.json", then
// "settings.json", then "Contents/Resources/settings.json" (regular files, links not followed).
// `kind`, when given, decides the target's kind.
std::expected<SourceClassification, CoreError> classify_portable_source(
    const std::filesystem::path& path, std::optional<SourceKind> kind);

// One application bundle of an earlier launcher.
struct DiscoveredInstallRoot {
  std::filesystem::path path;  // the scanned folder joined with the entry name
  std::string label;           // "bundle:{entry name}"
  friend bool operator==(const DiscoveredInstallRoot&, const DiscoveredInstallRoot&) = default;
};

class InstallDiscovery {
 public:
  virtual ~InstallDiscovery() = default;
  // Never fails: unlistable folders and unreadable entries are left out.
  virtual std::vector<DiscoveredInstallRoot> launcher_roots() const = 0;
};

// Scans its folders, in order, for directories named "*.app" whose lower-cased name holds
// "ostrel" or "bava"; results sorted by path.
class MacosBundleDiscovery final : public InstallDiscovery {
 public:
  explicit MacosBundleDiscovery(std::vector<std::filesystem::path> roots)
      : roots_(std::move(roots)) {}
  // "/Applications", then "$HOME/Applications" when HOME is set and not empty.
  static MacosBundleDiscovery system();

  const std::vector<std::filesystem::path>& roots() const { return roots_; }
  std::vector<DiscoveredInstallRoot> launcher_roots() const override;

 private:
  std::vector<std::filesystem::path> roots_;
};

}  // namespace launcher::migration
