/*
 * Builds the two trust errors that carry data, and maps every kind to its stable code and message.
 * A carried CatalogError supplies its own code and text, except that three identity failures are
 * folded into "wrong-target" for the code only.
 */
#include "trust/trust_error.hpp"

namespace launcher::trust {

TrustError TrustError::unavailable(std::string text) {
  TrustError e(Kind::unavailable);
  e.text_ = std::move(text);
  return e;
}

TrustError::TrustError(catalog::CatalogError error)
    : kind_(Kind::catalog), catalog_(std::move(error)) {}

std::string_view TrustError::reason() const {
  switch (kind_) {
    case Kind::wrong_target:
      return "wrong-target";
    case Kind::untrusted_key:
      return "untrusted-key";
    case Kind::untrusted_transition:
      return "untrusted-transition";
    case Kind::no_trust_anchor:
      return "no-trust-anchor";
    case Kind::unavailable:
      return "trust-store-unavailable";
    case Kind::catalog:
      // Only the catalog kind leaves this switch. Among the shown constructors, only the
      // CatalogError one sets that kind, so catalog_ is set when it is dereferenced below.
      break;
  }
  using K = catalog::CatalogError::Kind;
  switch (catalog_->kind()) {
    case K::wrong_purpose:
    case K::identity_mismatch:
    case K::non_public_flavor:
      return "wrong-target";
    default:
      return catalog_->reason();
  }
}

std::string TrustError::message() const {
  switch (kind_) {
    case Kind::wrong_target:
      return "document identity does not match the expected target";
    case Kind::untrusted_key:
      return "payload is not signed by the current trust anchor";
    case Kind::untrusted_transition:
      return "root transition is not a valid successor of the current anchor";
    case Kind::no_trust_anchor:
      return "no trust anchor is provisioned; refusing to verify";
    case Kind::unavailable:
      return "trust store unavailable: " + text_;
    case Kind::catalog:
      break;
  }
  // The message is not remapped, so a folded "wrong-purpose" error still reports its own catalog
  // text.
  return catalog_->message();
}

}  // namespace launcher::trust
