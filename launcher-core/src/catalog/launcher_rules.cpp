/*
 * Checks a signed launcher release once its signature holds. verify_signed_launcher authenticates
 * the payload against its sidecar, converts the parsed value to a LauncherRelease for the expected
 * key, then runs check_launcher_semantics, where the first failing rule decides the error. The
 * version helpers supply the character grammar and a numeric comparison, which the semantic check
 * uses so that a release is never below its own minimum_version. No state is kept between calls.
 */
#include "catalog/launcher_rules.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>

#include "catalog/url_policy.hpp"

namespace launcher::catalog {
namespace {

// The only purpose a launcher release may declare; any other string yields wrong_purpose naming
// both values.
constexpr std::string_view launcher_purpose = "launcher-release";
constexpr std::size_t version_max_bytes = 64;

}  // namespace

Check check_launcher_version(std::string_view version) {
  if (version.empty() || version.size() > version_max_bytes) {
    return malformed("launcher version must be 1..64 characters");
  }
  for (char c : version) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return malformed("launcher version uses characters outside [A-Za-z0-9._+-]");
  }
  return {};
}

std::optional<std::vector<std::uint64_t>> launcher_version_numbers(std::string_view version) {
  // Cuts at the first '-' or '+', so "1.2.3-beta+7" keeps "1.2.3"; with neither present,
  // find_first_of gives npos and the whole string is kept.
  const auto core = version.substr(0, version.find_first_of("-+"));
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const auto dot = core.find('.', start);
    // Each piece runs from start to the next dot or to the end, so "1..2" yields an empty middle
    // piece and no numbers at all.
    const auto piece = core.substr(start, dot == core.npos ? core.npos : dot - start);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // A piece fails when it is empty, when it does not fit a u64 (from_chars reports out of
    // range), when digits stop early as in "2a", or when it starts with a sign.
    if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size() ||
        piece.front() == '+' || piece.front() == '-') {
      return std::nullopt;
    }
    numbers.push_back(n);
    // The last piece has no dot after it, so "1.10" returns {1, 10}.
    if (dot == core.npos) return numbers;
    start = dot + 1;
  }
}

bool launcher_version_below(std::string_view candidate, std::string_view reference) {
  const auto a = launcher_version_numbers(candidate);
  const auto b = launcher_version_numbers(reference);
  if (!a || !b) return true;
  // The shorter list is padded with zeros, so "1.2" and "1.2.0" compare equal and neither is below
  // the other.
  const std::size_t n = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a->size() ? (*a)[i] : 0;
    const std::uint64_t y = i < b->size() ? (*b)[i] : 0;
    // The first differing number decides: "1.2" against "1.10" compares 2 with 10, so it is below.
    if (x != y) return x < y;
  }
  return false;
}

Check check_launcher_semantics(const LauncherRelease& release, const Json& value,
                               const LauncherExpectation& expectation) {
  if (release.schema != 1 && release.schema != 2) {
    return malformed(
        fmt::format("unsupported launcher schema version {} (expected 1 or 2)", release.schema));
  }
  // Schema 1 may carry no rollout fraction; schema 2 must carry one in 0..1 inclusive, and
  // isfinite refuses NaN and infinities.
  if (release.schema == 1 && release.rollout_fraction) {
    return malformed("schema-1 launcher release carries a rollout fraction");
  }
  if (release.schema == 2) {
    const auto f = release.rollout_fraction;
    if (!f || !std::isfinite(*f) || *f < 0.0 || *f > 1.0) {
      return malformed("schema-2 launcher release requires a finite 0..=1 rollout fraction");
    }
  }
  if (release.purpose != launcher_purpose) {
    return std::unexpected(CatalogError::wrong_purpose(release.purpose, launcher_purpose));
  }
  if (auto r = check_safe_id("channel", release.channel); !r) return r;
  if (release.channel != expectation.channel) {
    return std::unexpected(CatalogError::identity_mismatch());
  }
  if (release.flavor != "public") {
    return std::unexpected(CatalogError::non_public_flavor(release.flavor));
  }
  if (auto r = check_key_id(release.key_id); !r) return r;
  if (auto r = check_launcher_version(release.version); !r) return r;
  if (release.minimum_version) {
    if (auto r = check_launcher_version(*release.minimum_version); !r) return r;
    // The format check runs first, so a schema-1 release with an ill-formed minimum reports the
    // format error, not the schema one.
    if (release.schema == 1) {
      return malformed("schema-1 launcher release carries a minimum version");
    }
    // The comparison below therefore only sees readable versions; "1.0-rc" passes because its
    // suffix is cut off before parsing.
    if (!launcher_version_numbers(*release.minimum_version) ||
        !launcher_version_numbers(release.version)) {
      return malformed("launcher minimum_version needs dotted numeric versions");
    }
    if (launcher_version_below(release.version, *release.minimum_version)) {
      return malformed("launcher minimum_version is newer than the release itself");
    }
  }
  // A sequence equal to the expected minimum passes; only a strictly smaller one is stale.
  if (expectation.minimum_sequence && release.release_sequence < *expectation.minimum_sequence) {
    return std::unexpected(
        CatalogError::stale_sequence(release.release_sequence, *expectation.minimum_sequence));
  }
  // not_after is exclusive: when now equals not_after the release already counts as expired.
  if (expectation.now >= release.not_after) {
    return std::unexpected(CatalogError::expired(release.not_after, expectation.now));
  }
  // Each (os, arch) pair may appear once, and the first failure of any platform stops the loop,
  // leaving later platforms unchecked.
  std::set<std::pair<OsName, ArchName>> seen;
  for (std::size_t p = 0; p < release.platforms.size(); ++p) {
    const auto& platform = release.platforms[p];
    if (!seen.insert({platform.os, platform.arch}).second) {
      return std::unexpected(
          CatalogError::duplicate_platform(os_word(platform.os), arch_word(platform.arch)));
    }
    if (auto r = check_digest(fmt::format("platforms[{}].sha256", p), platform.sha256); !r) {
      return r;
    }
    if (platform.build_identity) {
      if (auto r = check_digest(fmt::format("platforms[{}].build_identity", p),
                                *platform.build_identity);
          !r) {
        return r;
      }
    }
    if (auto r = check_url_policy(platform.url, fmt::format("platforms[{}].url", p)); !r) return r;
    if (platform.size == 0) return malformed("launcher payload declares zero size");
  }
  // Runs last, over the raw parsed value rather than the typed release.
  return check_public_urls(value);
}

std::expected<Verified<LauncherRelease>, CatalogError> verify_signed_launcher(
    std::string_view payload, std::string_view sidecar, std::string_view public_key_hex,
    const LauncherExpectation& expectation, std::string_view expected_key_id) {
  // The signature is checked before any typed reading, so every field rule works only on
  // authenticated bytes.
  auto value = authenticate_signed_payload(launcher_kind, launcher_role, payload, sidecar,
                                           public_key_hex, expected_key_id);
  if (!value) return std::unexpected(value.error());
  auto release = into_typed_for_key<LauncherRelease>(launcher_kind, *value, expected_key_id);
  if (!release) return std::unexpected(release.error());
  if (auto r = check_launcher_semantics(*release, *value, expectation); !r) {
    return std::unexpected(r.error());
  }
  return Verified<LauncherRelease>{std::move(*release)};
}

}  // namespace launcher::catalog
