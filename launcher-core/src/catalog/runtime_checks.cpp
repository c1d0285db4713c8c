/*
 * Validates a Java runtime descriptor's version string and its file inventory for one operating
 * system. canonical_runtime_version splits off an optional '+BUILD' tail and counts dot-separated
 * numeric fields. validate_runtime_inventory checks each file's syntax first, then the whole list,
 * and returns the first failure it meets.
 */
#include "catalog/runtime_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "catalog/file_names.hpp"

namespace launcher::catalog {
namespace {

// Empty text is refused, so '1..2', a trailing '.' or a bare '+' all fail.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<std::string_view, CatalogError> canonical_runtime_version(std::string_view version) {
  if (version.empty() || version.size() > 64) {
    return std::unexpected(CatalogError::malformed("runtime version must be 1..64 characters"));
  }
  const auto bad = [] {
    return std::unexpected(CatalogError::malformed(
        "runtime version must match MAJOR.MINOR.PATCH[+BUILD] with numeric fields"));
  };
  std::string_view core = version;
  // Only the first '+' splits; '17.0.9+9+1' fails because '9+1' is not all digits.
  if (const auto plus = version.find('+'); plus != version.npos) {
    if (!all_digits(version.substr(plus + 1))) return bad();
    core = version.substr(0, plus);
  }
  // Example: '17.0.9+9' gives core '17.0.9', which has 3 parts, so the result is '17.0.9'; '17.0'
  // has 2 parts and is refused.
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = core.find('.', start);
    if (!all_digits(core.substr(start, dot == core.npos ? core.npos : dot - start))) return bad();
    ++parts;
    if (dot == core.npos) break;
    start = dot + 1;
  }
  if (parts != 3) return bad();
  return core;
}

Check validate_runtime_inventory(OsName os, const std::vector<RuntimeFile>& files) {
  if (files.empty()) {
    return std::unexpected(
        CatalogError::malformed("runtime inventory must contain at least one file"));
  }
  std::unordered_set<std::string> seen;
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    if (auto r = validate_runtime_file_name(file.name); !r) return r;
    if (auto r = check_digest(fmt::format("runtime.files[{}].sha256", i), file.sha256); !r) {
      return r;
    }
    // seen holds each name after ascii_lower, so two names that differ only in letter case count
    // as duplicates, while names keeps the spellings as written for the ancestor check.
    if (!seen.insert(ascii_lower(file.name)).second) {
      return std::unexpected(CatalogError::duplicate_artifact(file.name));
    }
    names.push_back(file.name);
  }
  if (auto r = check_ancestor_collisions(names); !r) return r;
  const std::string_view launcher = os == OsName::windows ? "bin/java.exe" : "bin/java";
  // This runs only after every file has passed, so a bad name or digest is reported before a
  // missing launcher or 'release'.
  if (!seen.contains(std::string(launcher)) || !seen.contains("release")) {
    return std::unexpected(CatalogError::malformed(
        fmt::format("runtime inventory lacks required file for {}", os_word(os))));
  }
  return {};
}

}  // namespace launcher::catalog
