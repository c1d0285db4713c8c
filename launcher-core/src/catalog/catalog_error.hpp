// The one error of signed-document validation: a closed set of kinds, each with a stable
// kebab-case code (what other modules compare, report and store) and a display text.
//
// Plain values; any thread. Stable: the codes and display texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace launcher::catalog {

class CatalogError {
 public:
  enum class Kind : std::uint8_t {
    oversize_payload,
    staff_material_forbidden,
    unknown_field,
    malformed,
    wrong_purpose,
    identity_mismatch,
    non_public_flavor,
    stale_sequence,
    expired,
    bad_digest_syntax,
    bad_safe_id,
    unsafe_filename,
    duplicate_artifact,
    duplicate_diff,
    duplicate_platform,
    symlink_entry_forbidden,
    bad_url,
    non_allowlisted_url,
    missing_expiry,
    ancestor_collision,
    feed_url_mismatch,
    news_delegated,
    bad_sidecar,
    bad_signature,
    manifest_digest_mismatch,
    manifest_revision_mismatch,
  };

  static CatalogError oversize_payload(std::string_view kind, std::uint64_t size,
                                       std::uint64_t limit);
  static CatalogError staff_material_forbidden();
  static CatalogError unknown_field(std::string path, std::string key);
  static CatalogError malformed(std::string message);
  static CatalogError wrong_purpose(std::string found, std::string_view expected);
  static CatalogError identity_mismatch();
  static CatalogError non_public_flavor(std::string found);
  static CatalogError stale_sequence(std::uint64_t found, std::uint64_t minimum);
  static CatalogError expired(std::uint64_t not_after, std::uint64_t now);
  static CatalogError bad_digest_syntax(std::string field);
  static CatalogError bad_safe_id(std::string field, std::string value);
  static CatalogError unsafe_filename(std::string name, std::string_view reason);
  static CatalogError duplicate_artifact(std::string name);
  static CatalogError duplicate_diff(std::string from);
  static CatalogError duplicate_platform(std::string_view os, std::string_view arch);
  static CatalogError symlink_entry_forbidden(std::string name);
  static CatalogError bad_url(std::string field, std::string_view reason);
  static CatalogError non_allowlisted_url(std::string field, std::string host);
  static CatalogError ancestor_collision(std::string shorter, std::string longer);
  static CatalogError bad_sidecar(std::string message);
  static CatalogError bad_signature();
  static CatalogError manifest_digest_mismatch(std::string game, std::string channel);

  Kind kind() const { return kind_; }
  // The stable code, e.g. "oversize-payload".
  std::string_view reason() const;
  // The display text of the kind, its data filled in.
  std::string message() const;
  // "CatalogError[{code}]: {display}".
  std::string debug() const;

  // The carried data, in the order the kind lists it (texts first, then numbers).
  const std::string& first_text() const { return first_; }
  const std::string& second_text() const { return second_; }
  std::uint64_t first_number() const { return n1_; }
  std::uint64_t second_number() const { return n2_; }

  friend bool operator==(const CatalogError&, const CatalogError&) = default;

 private:
  explicit CatalogError(Kind kind, std::string first = {}, std::string second = {},
                        std::uint64_t n1 = 0, std::uint64_t n2 = 0)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)), n1_(n1), n2_(n2) {}
  Kind kind_;
  std::string first_;
  std::string second_;
  std::uint64_t n1_ = 0;
  std::uint64_t n2_ = 0;
};

// `CatalogError::malformed` as the failure of an expected value.
std::unexpected<CatalogError> malformed(std::string text);

}  // namespace launcher::catalog
