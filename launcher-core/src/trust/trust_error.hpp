// The error of every trust store operation: five kinds of its own, or a document check's
// `CatalogError` carried unchanged. `reason()` is the stable kebab-case code.
//
// Plain values; any thread. Stable: codes and messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_error.hpp"

namespace launcher::trust {

class TrustError {
 public:
  enum class Kind : std::uint8_t {
    wrong_target,
    untrusted_key,
    untrusted_transition,
    no_trust_anchor,
    unavailable,
    catalog,
  };

  static TrustError wrong_target() { return TrustError(Kind::wrong_target); }
  static TrustError untrusted_key() { return TrustError(Kind::untrusted_key); }
  static TrustError no_trust_anchor() { return TrustError(Kind::no_trust_anchor); }
  // "trust-store-unavailable" "trust store unavailable: {text}".
  static TrustError unavailable(std::string text);
  TrustError(catalog::CatalogError error);  // NOLINT: a catalog failure is a trust failure

  Kind kind() const { return kind_; }
  // The code; a carried "wrong-purpose", "identity-mismatch" or "non-public-flavor" is
  // "wrong-target", any other carried error keeps its own code.
  std::string_view reason() const;
  std::string message() const;
  const std::optional<catalog::CatalogError>& catalog_error() const { return catalog_; }
  const std::string& text() const { return text_; }

  friend bool operator==(const TrustError&, const TrustError&) = default;

 private:
  explicit TrustError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::optional<catalog::CatalogError> catalog_;
};

}  // namespace launcher::trust
