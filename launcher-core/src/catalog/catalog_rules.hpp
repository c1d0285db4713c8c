// The unsigned catalog document, validated for the developer command before it is published.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "catalog/catalog_document.hpp"
#include "catalog/pipeline.hpp"

namespace launcher::catalog {

struct CatalogExpectation {
  std::optional<std::uint64_t> minimum_sequence;
  std::uint64_t now = 0;  // Unix seconds
};

std::expected<Catalog, CatalogError> validate_catalog_bytes(std::string_view bytes,
                                                            const CatalogExpectation& expectation);
Check check_catalog_semantics(const Catalog& catalog, const Json& value,
                              const CatalogExpectation& expectation);

}  // namespace launcher::catalog
