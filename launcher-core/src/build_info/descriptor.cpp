/*
 * Fixes the build's identity at compile time: the flavour macro chooses between the public
 * constants and a staff catalog endpoint supplied by the build. `build_descriptor` goes through
 * the endpoint check of `require_build_catalog_url`, so a staff build without an endpoint fails in
 * both. `FlavorError` visits its variant three ways, giving user text, debug text and a
 * `CoreError`. `is_default_data_dir` compares a path with the per-user default directory,
 * canonically when both exist.
 */
#include "build_info/descriptor.hpp"

#include <fmt/format.h>

#include <system_error>

#include "files/lexical_path.hpp"
#include "platform/user_data_dir.hpp"

#ifndef LAUNCHER_FLAVOR_STAFF
// An undefined flavour macro means the public build.
#define LAUNCHER_FLAVOR_STAFF 0
#endif

namespace launcher::build_info {
namespace {

// Shared by both flavours, so staff and public builds use the same identifier and data directory.
constexpr std::string_view bundle_id = "com.ostrelgames.launcher";
constexpr std::string_view data_dir_name = "ostrel-games-launcher";

#if LAUNCHER_FLAVOR_STAFF
constexpr std::string_view flavor = "staff";
// Must be defined by the staff build or this line fails to compile; an empty value is caught at
// run time instead.
constexpr std::string_view catalog_url = OSTREL_STAFF_CATALOG_URL;
#else
constexpr std::string_view flavor = "public";
constexpr std::string_view catalog_url = "https://client.ostrelgames.com/live/catalog.json";
#endif

// Merges the lambdas below into one visitor for `std::visit`; C++20 aggregate deduction makes a
// deduction guide unnecessary.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string FlavorError::message() const {
  return std::visit(
      Overloaded{
          [](const UnknownFlavor& e) {
            return fmt::format("unknown build flavor '{}': expected 'public' or 'staff'", e.found);
          },
          [](const FlavorMismatch& e) {
            return fmt::format("document flavor '{}' does not match this {} build", e.found,
                               e.expected);
          },
          [](const StaffEndpointAbsent&) {
            return std::string(
                "staff build has no catalog endpoint: rebuild with OSTREL_STAFF_CATALOG_URL in the "
                "protected operator environment");
          },
      },
      variant_);
}

std::string FlavorError::debug() const {
  return std::visit(
      Overloaded{
          [](const UnknownFlavor& e) {
            return "UnknownFlavor { found: " + debug_quote(e.found) + " }";
          },
          [](const FlavorMismatch& e) {
            return "FlavorMismatch { expected: " + debug_quote(e.expected) +
                   ", found: " + debug_quote(e.found) + " }";
          },
          [](const StaffEndpointAbsent&) { return std::string("StaffEndpointAbsent"); },
      },
      variant_);
}

CoreError FlavorError::to_core_error() const {
  return CoreError::invalid_argument("staff", message());
}

std::expected<std::string_view, FlavorError> require_build_catalog_url() {
  // An empty endpoint is the only failure, and the public constant is never empty.
  if (catalog_url.empty()) return std::unexpected(FlavorError::staff_endpoint_absent());
  return catalog_url;
}

std::expected<BuildDescriptor, FlavorError> build_descriptor() {
  auto url = require_build_catalog_url();
  if (!url) return std::unexpected(url.error());
  // `document_flavor` and `store_dir_name` repeat `flavor` and `data_dir_name`, and `reserved` is
  // 0 in both flavours.
  return BuildDescriptor{
      .flavor = flavor,
      .bundle_id = bundle_id,
      .data_dir_name = data_dir_name,
      .document_flavor = flavor,
      .store_dir_name = data_dir_name,
      .catalog_url = *url,
      .reserved = 0,
  };
}

bool is_default_data_dir(const std::filesystem::path& path) {
  // Without a per-user data directory, no path can be the default.
  const auto data = platform::user_data_dir();
  if (!data) return false;
  const std::filesystem::path default_dir = *data / data_dir_name;
  std::error_code path_error;
  std::error_code default_error;
  // `canonical` fails when a path does not exist; the two error codes decide whether resolved or
  // written forms are compared.
  const auto canonical_path = std::filesystem::canonical(path, path_error);
  const auto canonical_default = std::filesystem::canonical(default_dir, default_error);
  if (!path_error && !default_error) {
    return files::LexicalPath::parse(canonical_path.native()) ==
           files::LexicalPath::parse(canonical_default.native());
  }
  // The fallback when either path cannot be resolved compares the paths as written, so links are
  // not followed in this case.
  return files::LexicalPath::parse(path.native()) ==
         files::LexicalPath::parse(default_dir.native());
}

}  // namespace launcher::build_info
