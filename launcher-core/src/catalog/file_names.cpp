/*
 * Decides whether a relative name from a signed document may become a path on disk. Both name
 * rules first refuse hazards in the whole name, then split on '/' and check each segment in turn,
 * stopping at the first failure with its reason. The device-name test and ASCII lowering are
 * shared helpers. The ancestor check compares a list of names pairwise.
 */
#include "catalog/file_names.hpp"

#include <array>

namespace launcher::catalog {
namespace {

constexpr std::size_t name_max_bytes = 512;
constexpr std::size_t segment_max_bytes = 128;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_portable(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Only the part before the first dot counts, with trailing spaces dropped, so "con .txt" and
// "aux.tar.gz" both name devices.
bool segment_is_device(std::string_view segment) {
  auto stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  return is_windows_device_stem(stem);
}

// Empty segments are kept, so "a//b" yields "a", "", "b" and "a/" yields "a", "". The callers'
// empty-segment checks depend on this.
std::vector<std::string_view> segments_of(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = name.find('/', start);
    out.push_back(name.substr(start, slash == std::string_view::npos ? name.npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Matches a letter followed by a colon, such as "C:x".
bool has_drive_prefix(std::string_view name) {
  return name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':';
}

std::unexpected<CatalogError> unsafe(std::string_view name, std::string_view reason) {
  return std::unexpected(CatalogError::unsafe_filename(std::string(name), reason));
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_windows_device_stem(std::string_view stem) {
  if (stem.empty()) return false;
  // Uppercasing touches ASCII letters only, so the superscript bytes compared below are left
  // intact.
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  const std::string_view u = upper;
  if (!(u.starts_with("COM") || u.starts_with("LPT"))) return false;
  const auto rest = u.substr(3);
  // Exactly one digit from 1 to 9 must follow COM or LPT, so "COM0", "COM10" and a bare "COM" are
  // not devices.
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  // Superscript one, two and three in UTF-8.
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

// For example, "bin/app.exe" passes, "bin/CON.log" fails as a device name, and "lib/a b.so" fails
// the portable grammar because of its space.
Check validate_artifact_name(std::string_view name) {
  if (name.empty()) return unsafe(name, "empty artifact name");
  if (name.size() > name_max_bytes) return unsafe(name, "artifact name exceeds 512 bytes");
  if (name.find('\0') != name.npos) return unsafe(name, "artifact name contains NUL");
  if (name.find('\\') != name.npos) return unsafe(name, "artifact name contains backslash");
  if (name.front() == '/') return unsafe(name, "artifact name is absolute");
  if (has_drive_prefix(name)) return unsafe(name, "artifact name carries a drive prefix");
  constexpr std::string_view colon = "artifact name contains a colon (ADS/drive)";
  constexpr std::string_view grammar =
      "artifact name segment is outside the portable ASCII grammar";
  for (auto segment : segments_of(name)) {
    if (segment == "." || segment == "..") return unsafe(name, "artifact name escapes its scope");
    if (segment.size() == 2 && (segment[0] == ':' || segment[1] == ':')) return unsafe(name, colon);
    if (segment.empty()) return unsafe(name, "artifact name has an empty segment");
    if (segment.find(':') != segment.npos) return unsafe(name, colon);
    if (segment.size() > segment_max_bytes) return unsafe(name, grammar);
    for (char c : segment) {
      if (!is_portable(c)) return unsafe(name, grammar);
    }
    // A trailing dot needs its own check because '.' is itself portable; without it, "readme."
    // would pass.
    if (segment.back() == '.') return unsafe(name, grammar);
    if (segment_is_device(segment)) return unsafe(name, "artifact name uses a device name");
  }
  return {};
}

// Looser than the artifact rule: any byte other than NUL, backslash and colon is allowed,
// including spaces and non-ASCII. A segment still may not end in a space or a dot.
Check validate_runtime_file_name(std::string_view name) {
  if (name.empty()) return unsafe(name, "empty runtime file name");
  if (name.size() > name_max_bytes) return unsafe(name, "runtime file name exceeds 512 bytes");
  if (name.find('\0') != name.npos) return unsafe(name, "runtime file name contains NUL");
  if (name.find('\\') != name.npos) return unsafe(name, "runtime file name contains backslash");
  if (name.front() == '/') return unsafe(name, "runtime file name is absolute");
  if (has_drive_prefix(name)) return unsafe(name, "runtime file name carries a drive prefix");
  for (auto segment : segments_of(name)) {
    if (segment == "." || segment == "..")
      return unsafe(name, "runtime file name escapes its scope");
    if (segment.empty()) return unsafe(name, "runtime file name has an empty segment");
    if (segment.size() > segment_max_bytes) {
      return unsafe(name, "runtime file segment exceeds 128 bytes");
    }
    if (segment.find(':') != segment.npos) {
      return unsafe(name, "runtime file segment contains a colon");
    }
    if (segment.back() == ' ' || segment.back() == '.') {
      return unsafe(name, "runtime file segment has a hostile trailing dot/space");
    }
    if (segment_is_device(segment)) return unsafe(name, "runtime file name uses a device name");
  }
  return {};
}

// Compares lowered names pairwise, so "Data" and "data/x.bin" collide, while "data" and "database"
// do not, since the byte after the prefix must be '/'. Equal names are not flagged here. The first
// colliding pair in index order is reported with its original spellings, shorter first.
Check check_ancestor_collisions(const std::vector<std::string_view>& names) {
  std::vector<std::string> lowered;
  lowered.reserve(names.size());
  for (auto n : names) lowered.push_back(ascii_lower(n));
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    for (std::size_t j = i + 1; j < lowered.size(); ++j) {
      const auto& a = lowered[i];
      const auto& b = lowered[j];
      // b[a.size()] is in range because a is strictly shorter than b.
      const bool a_above = a.size() < b.size() && b.starts_with(a) && b[a.size()] == '/';
      const bool b_above = b.size() < a.size() && a.starts_with(b) && a[b.size()] == '/';
      if (a_above) {
        return std::unexpected(
            CatalogError::ancestor_collision(std::string(names[i]), std::string(names[j])));
      }
      if (b_above) {
        return std::unexpected(
            CatalogError::ancestor_collision(std::string(names[j]), std::string(names[i])));
      }
    }
  }
  return {};
}

}  // namespace launcher::catalog
