/*
 * Builds each CatalogError through a named factory that places its data in two text slots and two
 * number slots, and renders it in two ways. reason() turns the kind into its stable kebab-case
 * code by indexing a table laid out in enum order. message() fills a display text for each kind
 * from the same slots, and debug() joins the two. The free malformed() wraps the malformed factory
 * as an expected failure, so validators can return it directly.
 */
#include "catalog/catalog_error.hpp"

#include <fmt/format.h>

#include <array>

namespace launcher::catalog {
namespace {

// Indexed by the numeric Kind value, so entry i must be the code of the i-th enumerator. The 26
// entries follow the enum's 26 kinds one for one. Inserting or reordering a kind without the
// matching entry here shifts every later code.
constexpr std::array<std::string_view, 26> codes = {
    "oversize-payload",
    "staff-material-forbidden",
    "unknown-field",
    "malformed",
    "wrong-purpose",
    "identity-mismatch",
    "non-public-flavor",
    "stale-sequence",
    "expired",
    "bad-digest-syntax",
    "bad-safe-id",
    "unsafe-filename",
    "duplicate-artifact",
    "duplicate-diff",
    "duplicate-platform",
    "symlink-entry-forbidden",
    "bad-url",
    "non-allowlisted-url",
    "missing-expiry",
    "ancestor-collision",
    "feed-url-mismatch",
    "news-delegated",
    "bad-sidecar",
    "bad-signature",
    "manifest-digest-mismatch",
    "manifest-revision-mismatch",
};

}  // namespace

using K = CatalogError::Kind;

// The document kind goes in the first text and the two sizes in the numbers. For example
// ("manifest", 70000, 65536) displays "manifest of 70000 bytes exceeds the 65536 byte limit".
CatalogError CatalogError::oversize_payload(std::string_view kind, std::uint64_t size,
                                            std::uint64_t limit) {
  return CatalogError(K::oversize_payload, std::string(kind), {}, size, limit);
}
CatalogError CatalogError::staff_material_forbidden() {
  return CatalogError(K::staff_material_forbidden);
}
CatalogError CatalogError::unknown_field(std::string path, std::string key) {
  return CatalogError(K::unknown_field, std::move(path), std::move(key));
}
CatalogError CatalogError::malformed(std::string message) {
  return CatalogError(K::malformed, std::move(message));
}
// Keeps the found purpose as the first text, though only the expected one, the second text,
// appears in the display.
CatalogError CatalogError::wrong_purpose(std::string found, std::string_view expected) {
  return CatalogError(K::wrong_purpose, std::move(found), std::string(expected));
}
CatalogError CatalogError::identity_mismatch() {
  return CatalogError(K::identity_mismatch);
}
CatalogError CatalogError::non_public_flavor(std::string found) {
  return CatalogError(K::non_public_flavor, std::move(found));
}
// Kinds that carry only numbers leave both texts empty, so equality then rests on the kind and the
// two numbers.
CatalogError CatalogError::stale_sequence(std::uint64_t found, std::uint64_t minimum) {
  return CatalogError(K::stale_sequence, {}, {}, found, minimum);
}
// not_after is the first number and the current time the second, matching the display order
// "expired at {} (now {})".
CatalogError CatalogError::expired(std::uint64_t not_after, std::uint64_t now) {
  return CatalogError(K::expired, {}, {}, not_after, now);
}
CatalogError CatalogError::bad_digest_syntax(std::string field) {
  return CatalogError(K::bad_digest_syntax, std::move(field));
}
CatalogError CatalogError::bad_safe_id(std::string field, std::string value) {
  return CatalogError(K::bad_safe_id, std::move(field), std::move(value));
}
CatalogError CatalogError::unsafe_filename(std::string name, std::string_view reason) {
  return CatalogError(K::unsafe_filename, std::move(name), std::string(reason));
}
CatalogError CatalogError::duplicate_artifact(std::string name) {
  return CatalogError(K::duplicate_artifact, std::move(name));
}
CatalogError CatalogError::duplicate_diff(std::string from) {
  return CatalogError(K::duplicate_diff, std::move(from));
}
// The views are copied into owned strings, so the error outlives the caller's os and arch texts.
CatalogError CatalogError::duplicate_platform(std::string_view os, std::string_view arch) {
  return CatalogError(K::duplicate_platform, std::string(os), std::string(arch));
}
CatalogError CatalogError::symlink_entry_forbidden(std::string name) {
  return CatalogError(K::symlink_entry_forbidden, std::move(name));
}
CatalogError CatalogError::bad_url(std::string field, std::string_view reason) {
  return CatalogError(K::bad_url, std::move(field), std::string(reason));
}
CatalogError CatalogError::non_allowlisted_url(std::string field, std::string host) {
  return CatalogError(K::non_allowlisted_url, std::move(field), std::move(host));
}
CatalogError CatalogError::ancestor_collision(std::string shorter, std::string longer) {
  return CatalogError(K::ancestor_collision, std::move(shorter), std::move(longer));
}
CatalogError CatalogError::bad_sidecar(std::string message) {
  return CatalogError(K::bad_sidecar, std::move(message));
}
CatalogError CatalogError::bad_signature() {
  return CatalogError(K::bad_signature);
}
CatalogError CatalogError::manifest_digest_mismatch(std::string game, std::string channel) {
  return CatalogError(K::manifest_digest_mismatch, std::move(game), std::move(channel));
}

// Reads the table by kind_'s underlying value. kind_ is set only by the private constructor, which
// the factories call with listed enumerators.
std::string_view CatalogError::reason() const {
  return codes[static_cast<std::size_t>(kind_)];
}

// Several kinds display only fixed text even though their factories store names or values
// (unknown_field, duplicate_artifact, symlink_entry_forbidden among them). Callers that need that
// data read first_text() and second_text().
std::string CatalogError::message() const {
  switch (kind_) {
    case K::oversize_payload:
      return fmt::format("{} of {} bytes exceeds the {} byte limit", first_, n1_, n2_);
    case K::staff_material_forbidden:
      return "staff material is forbidden in the public graph";
    case K::unknown_field:
      return "document contains a field outside its schema";
    case K::malformed:
      return "malformed document: " + first_;
    case K::wrong_purpose:
      return fmt::format("wrong purpose: expected '{}'", second_);
    case K::identity_mismatch:
      return "document identity does not match the expected game and channel";
    case K::non_public_flavor:
      return "non-public flavor is never served publicly";
    case K::stale_sequence:
      return fmt::format("stale sequence {} below minimum {}", n1_, n2_);
    case K::expired:
      return fmt::format("document expired at {} (now {})", n1_, n2_);
    case K::bad_digest_syntax:
      return fmt::format("field '{}' is not 64 lowercase hex characters", first_);
    case K::bad_safe_id:
      return fmt::format("field '{}' violates the safe-ID grammar", first_);
    case K::unsafe_filename:
      return "artifact name rejected: " + second_;
    case K::duplicate_artifact:
      return "duplicate artifact name in platform scope";
    case K::duplicate_diff:
      return "duplicate patch base name in artifact scope";
    case K::duplicate_platform:
      return fmt::format("duplicate platform scope '{}/{}'", first_, second_);
    case K::symlink_entry_forbidden:
      return "artifact declares symlink material";
    case K::bad_url:
      return fmt::format("field '{}' is not a usable public URL: {}", first_, second_);
    case K::non_allowlisted_url:
      return fmt::format("field '{}' URL host '{}' is outside the public-destination namespaces",
                         first_, second_);
    case K::missing_expiry:
      return "news item requires expires_at (important items and tombstones)";
    case K::ancestor_collision:
      return "artifact collides with an ancestor path";
    case K::feed_url_mismatch:
      return "one game declares conflicting news feed URLs or keys";
    case K::news_delegated:
      return "a game that delegates its news cannot have a feed in a release graph";
    case K::bad_sidecar:
      return "bad sidecar: " + first_;
    case K::bad_signature:
      return "signature verification failed";
    case K::manifest_digest_mismatch:
      return "manifest bytes do not match the catalog-bound digest";
    case K::manifest_revision_mismatch:
      return fmt::format("manifest release_sequence {} does not match catalog-bound revision {}",
                         n1_, n2_);
  }
  // Reached only when kind_ matches no case, which no factory produces; yields an empty text.
  return {};
}

// For example, an expired error with not_after 100 and now 150 gives "CatalogError[expired]:
// document expired at 100 (now 150)".
std::string CatalogError::debug() const {
  return fmt::format("CatalogError[{}]: {}", reason(), message());
}

// Lets a validator write `return malformed(text);` in any function returning std::expected<T,
// CatalogError>, whatever T is.
std::unexpected<CatalogError> malformed(std::string text) {
  return std::unexpected(CatalogError::malformed(std::move(text)));
}

}  // namespace launcher::catalog
