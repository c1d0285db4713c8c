// The signed payload pipeline: size bounds, the staff screens, the detached signature sidecar,
// the Ed25519 signature over a role-bound message, the structural JSON parse with its
// unknown-field screen, and the typed read. The game manifest's full road is here; the launcher
// release, news feed and catalog roads reuse these steps (launcher_rules.hpp, news_feed.hpp,
// catalog_rules.hpp).
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_error.hpp"
#include "catalog/game_manifest.hpp"
#include "catalog/signed_extras.hpp"
#include "catalog/syntax.hpp"
#include "codec/read_error.hpp"

namespace launcher::catalog {

inline constexpr std::size_t payload_limit = 262144;
inline constexpr std::size_t sidecar_limit = 4096;
// Opening the 129th nested array or object of a document fails.
inline constexpr int document_depth_limit = 128;
inline constexpr std::string_view sidecar_algorithm = "ed25519-sha256";
// The signing roles, shared with the publishing side: the sidecar's `context` and the first bytes
// of every signed message.
inline constexpr std::string_view manifest_role = "ostrel-manifest-v1";
inline constexpr std::string_view launcher_role = "ostrel-launcher-v1";
inline constexpr std::string_view news_role = "ostrel-news-v1";

// Document kinds: they name a document in messages and choose its known-field list.
inline constexpr std::string_view manifest_kind = "manifest";
inline constexpr std::string_view launcher_kind = "launcher";
inline constexpr std::string_view news_kind = "news";
inline constexpr std::string_view catalog_kind = "catalog";
inline constexpr std::string_view sidecar_kind = "sidecar";

// A record that passed the whole pipeline.
template <class T>
struct Verified {
  T value;
  const T& operator*() const { return value; }
  const T* operator->() const { return &value; }
};

struct ManifestExpectation {
  std::string game;
  std::string channel;
  std::optional<std::uint64_t> minimum_sequence;
  std::uint64_t now = 0;  // Unix seconds
};

using Json = nlohmann::ordered_json;

// One JSON document into a value by the codec's reader: at most 128 levels, only whitespace
// after it, and a repeated key refused (a value keeps one entry per key, which would verify a
// payload that the byte reader of the manifest cache then refuses).
codec::ReadResult<Json> parse_json_document(std::string_view bytes);
// "type", "syntax" or "truncated", from the error's category.
std::string_view category_word(const codec::ReadError& error);
// "malformed" "{kind} is not valid JSON ({category} at line {} column {})".
CatalogError json_parse_error(std::string_view kind, const codec::ReadError& error);

std::expected<DetachedSignature, CatalogError> parse_sidecar(std::string_view bytes);
// The role bytes followed by the raw SHA-256 of the payload.
std::string detached_signing_message(std::string_view role, std::string_view payload);
Check verify_detached_signature(std::string_view public_key_hex, std::string_view role,
                                std::string_view expected_key_id, std::string_view payload,
                                const DetachedSignature& sidecar);

// The walk refusing the first object key outside the kind's known-field list.
Check check_unknown_fields(std::string_view kind, const Json& value);
// Parse, decoded staff screen, unknown-field screen (after the signature has verified).
std::expected<Json, CatalogError> parse_verified_payload(std::string_view kind,
                                                         std::string_view payload);
// The size bound and the raw staff screen, then `parse_verified_payload` (unsigned documents).
std::expected<Json, CatalogError> parse_structural(std::string_view kind, std::string_view payload);
// The size bound and raw staff screen alone.
Check check_payload_bounds(std::string_view kind, std::string_view payload);

// The typed read of a parsed value; "malformed" "{kind} shape invalid (type at line 0 column
// 0)" when it does not fit. Exists for GameManifest, Catalog and LauncherRelease.
template <class T>
std::expected<T, CatalogError> into_typed(std::string_view kind, const Json& value);

// The road every signed document shares: the payload's bounds and raw staff screen, the sidecar,
// the signature for `role`, then the parse and screens of `parse_verified_payload`.
std::expected<Json, CatalogError> authenticate_signed_payload(
    std::string_view kind, std::string_view role, std::string_view payload,
    std::string_view sidecar, std::string_view public_key_hex, std::string_view expected_key_id);
// The typed read, then the record's own `key_id` must be the verifying key's.
template <class T>
std::expected<T, CatalogError> into_typed_for_key(std::string_view kind, const Json& value,
                                                  std::string_view expected_key_id) {
  auto typed = into_typed<T>(kind, value);
  if (typed && typed->key_id != expected_key_id) {
    return std::unexpected(
        CatalogError::bad_sidecar("payload key identity does not match the expected key"));
  }
  return typed;
}

std::expected<Verified<GameManifest>, CatalogError> verify_signed_manifest_for_flavor(
    std::string_view payload, std::string_view sidecar, std::string_view public_key_hex,
    const ManifestExpectation& expectation, std::string_view expected_key_id, bool staff);

}  // namespace launcher::catalog
