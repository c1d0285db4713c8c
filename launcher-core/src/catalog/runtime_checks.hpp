// The checks of a Java runtime descriptor that the rest of the core relies on: the strict
// numeric version and a usable inventory for the target operating system.
//
// Pure functions; any thread.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "catalog/catalog_error.hpp"
#include "catalog/platform.hpp"
#include "catalog/runtime_descriptor.hpp"
#include "catalog/syntax.hpp"

namespace launcher::catalog {

// MAJOR.MINOR.PATCH[+BUILD], numeric fields, 1 to 64 bytes; the result is the part before '+'
// (a view into `version`).
std::expected<std::string_view, CatalogError> canonical_runtime_version(std::string_view version);

// Names, digests, duplicates and ancestors of the inventory, which must hold the platform's Java
// launcher and "release".
Check validate_runtime_inventory(OsName os, const std::vector<RuntimeFile>& files);

}  // namespace launcher::catalog
