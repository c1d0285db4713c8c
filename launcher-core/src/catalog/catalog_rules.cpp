/*
 * Validates the unsigned catalog in three stages: parse the bytes structurally, read them into a
 * typed Catalog, then apply semantic rules to both the typed record and the parsed value. The
 * first error of any stage is returned unchanged and stops the rest.
 */
#include "catalog/catalog_rules.hpp"

#include <fmt/format.h>

#include <set>

#include "catalog/url_policy.hpp"

namespace launcher::catalog {
namespace {

constexpr std::string_view catalog_purpose = "catalog";
constexpr std::uint32_t catalog_schema = 1;

}  // namespace

Check check_catalog_semantics(const Catalog& catalog, const Json& value,
                              const CatalogExpectation& expectation) {
  if (catalog.schema != catalog_schema) {
    return std::unexpected(CatalogError::malformed(fmt::format(
        "unsupported schema version {} (expected {})", catalog.schema, catalog_schema)));
  }
  if (catalog.purpose != catalog_purpose) {
    return std::unexpected(CatalogError::wrong_purpose(catalog.purpose, catalog_purpose));
  }
  if (auto r = check_key_id(catalog.key_id); !r) return r;
  // With no minimum the sequence is not checked. A sequence equal to the minimum passes, and one
  // below it is stale.
  if (expectation.minimum_sequence && catalog.catalog_sequence < *expectation.minimum_sequence) {
    return std::unexpected(
        CatalogError::stale_sequence(catalog.catalog_sequence, *expectation.minimum_sequence));
  }
  // The bound is exclusive: with not_after 1000, the catalog is already expired when now is 1000.
  if (expectation.now >= catalog.not_after) {
    return std::unexpected(CatalogError::expired(catalog.not_after, expectation.now));
  }
  std::set<std::pair<std::string, std::string>> targets;
  for (std::size_t i = 0; i < catalog.games.size(); ++i) {
    const auto& target = catalog.games[i];
    if (auto r = check_safe_id("game", target.game); !r) return r;
    if (auto r = check_safe_id("channel", target.channel); !r) return r;
    if (auto r = check_digest("manifest_digest", target.manifest_digest); !r) return r;
    // Targets are unique per (game, channel) pair. The same game on two channels is fine, while a
    // repeated pair is reported by its index.
    if (!targets.insert({target.game, target.channel}).second) {
      return std::unexpected(
          CatalogError::malformed(fmt::format("duplicate catalog target at index {}", i)));
    }
  }
  // URL rules run last and over the parsed value rather than the typed fields.
  return check_public_urls(value);
}

std::expected<Catalog, CatalogError> validate_catalog_bytes(std::string_view bytes,
                                                            const CatalogExpectation& expectation) {
  auto value = parse_structural(catalog_kind, bytes);
  if (!value) return std::unexpected(value.error());
  auto catalog = into_typed<Catalog>(catalog_kind, *value);
  if (!catalog) return std::unexpected(catalog.error());
  if (auto r = check_catalog_semantics(*catalog, *value, expectation); !r) {
    return std::unexpected(r.error());
  }
  return std::move(*catalog);
}

}  // namespace launcher::catalog
