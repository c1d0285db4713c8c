// The signed launcher release: its pipeline road and rules, the launcher version grammar and the
// version comparison the self-update uses.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/launcher_release.hpp"
#include "catalog/pipeline.hpp"

namespace launcher::catalog {

struct LauncherExpectation {
  std::string channel;
  std::optional<std::uint64_t> minimum_sequence;
  std::uint64_t now = 0;
};

std::expected<Verified<LauncherRelease>, CatalogError> verify_signed_launcher(
    std::string_view payload, std::string_view sidecar, std::string_view public_key_hex,
    const LauncherExpectation& expectation, std::string_view expected_key_id);
Check check_launcher_semantics(const LauncherRelease& release, const Json& value,
                               const LauncherExpectation& expectation);
// 1 to 64 bytes of [A-Za-z0-9._+-].
Check check_launcher_version(std::string_view version);
// The dotted numbers before the first '-' or '+'; none when a piece is not a u64.
std::optional<std::vector<std::uint64_t>> launcher_version_numbers(std::string_view version);
// Whether `candidate` is below `reference`; an unreadable version counts as below.
bool launcher_version_below(std::string_view candidate, std::string_view reference);

}  // namespace launcher::catalog
