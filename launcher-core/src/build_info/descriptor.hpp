// The build descriptor: what the build's flavour ("public" or "staff") fixes at build time.
//
// `build_descriptor` gives the constant description of the build, `require_build_catalog_url` the
// catalog endpoint it was built for, `is_default_data_dir` whether a directory is the build's
// default per-user data directory. A staff build takes its endpoint from the build-time variable
// OSTREL_STAFF_CATALOG_URL. Failures of the flavour rules are `FlavorError` values, which become
// `CoreError` so the process entry reports them like any start-up failure. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace launcher::build_info {

// Stable: fixed at build time, the same on every run of one build.
struct BuildDescriptor {
  std::string_view flavor;           // "public" or "staff"
  std::string_view bundle_id;        // the application identifier
  std::string_view data_dir_name;    // the default data directory below the per-user data directory
  std::string_view document_flavor;  // the flavour again, as documents carry it
  std::string_view store_dir_name;   // the data directory name again
  std::string_view catalog_url;      // the catalog endpoint
  std::uintptr_t reserved = 0;       // zero in the public flavour; nothing reads it
};

class FlavorError {
 public:
  struct UnknownFlavor {
    std::string found;
  };
  struct FlavorMismatch {
    std::string_view expected;
    std::string found;
  };
  struct StaffEndpointAbsent {};
  using Variant = std::variant<UnknownFlavor, FlavorMismatch, StaffEndpointAbsent>;

  explicit FlavorError(Variant variant) : variant_(std::move(variant)) {}
  static FlavorError unknown_flavor(std::string found) {
    return FlavorError(UnknownFlavor{std::move(found)});
  }
  static FlavorError flavor_mismatch(std::string_view expected, std::string found) {
    return FlavorError(FlavorMismatch{expected, std::move(found)});
  }
  static FlavorError staff_endpoint_absent() { return FlavorError(StaffEndpointAbsent{}); }

  const Variant& variant() const { return variant_; }
  // "unknown build flavor '{found}': expected 'public' or 'staff'", "document flavor '{found}' does
  // not match this {expected} build", or the staff build's missing-endpoint text.
  std::string message() const;
  // "UnknownFlavor { found: \"x\" }", "StaffEndpointAbsent".
  std::string debug() const;
  // `InvalidArgument` with command "staff" and this error's message.
  CoreError to_core_error() const;

 private:
  Variant variant_;
};

// The build's descriptor; always succeeds in the public build.
std::expected<BuildDescriptor, FlavorError> build_descriptor();

// The build's catalog endpoint; `StaffEndpointAbsent` for a staff build made without one.
std::expected<std::string_view, FlavorError> require_build_catalog_url();

// Whether `path` is the per-user data directory joined with the build's data directory name:
// compared canonically when both exist, else as written, component by component. False when the
// platform has no per-user data directory.
bool is_default_data_dir(const std::filesystem::path& path);

}  // namespace launcher::build_info
