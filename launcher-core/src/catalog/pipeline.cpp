/*
 * Turns raw signed bytes into parsed JSON that the rule checks can build on.
 * authenticate_signed_payload bounds the payload, parses and screens the sidecar, verifies the
 * ed25519 signature over the role and the payload's SHA-256, and only then parses the payload,
 * screens its decoded strings and refuses keys outside the kind's field list.
 * verify_signed_manifest_for_flavor adds the typed conversion and manifest rules on top.
 * parse_structural gives the same parsing and screening without a signature. Every failure is a
 * CatalogError, and the first failing step decides which.
 */
#include "catalog/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "catalog/catalog_document.hpp"
#include "catalog/launcher_release.hpp"
#include "catalog/manifest_rules.hpp"
#include "catalog/staff_screen.hpp"
#include "codec/codec.hpp"
#include "crypto/ed25519.hpp"

namespace launcher::catalog {
namespace {

// Each kind's allowlist is flat: walk_unknown accepts a listed name at every depth, so these lists
// do not say at which level a field belongs.
constexpr std::array<std::string_view, 34> manifest_fields = {
    "schema",
    "purpose",
    "game",
    "channel",
    "flavor",
    "release_sequence",
    "max_instances",
    "rollout",
    "not_after",
    "key_id",
    "news",
    "feed_url",
    "authority_epoch",
    "signing_key",
    "public_key_hex",
    "platforms",
    "os",
    "arch",
    "main_class",
    "jvm_args",
    "artifacts",
    "runtime",
    "files",
    "name",
    "url",
    "sha256",
    "size",
    "executable",
    "symlink_target",
    "version",
    "diffs",
    "format",
    "from",
    "from_hash",
};
constexpr std::array<std::string_view, 17> launcher_fields = {
    "schema",
    "purpose",
    "channel",
    "flavor",
    "release_sequence",
    "not_after",
    "key_id",
    "version",
    "rollout_fraction",
    "minimum_version",
    "platforms",
    "os",
    "arch",
    "url",
    "sha256",
    "size",
    "build_identity",
};
constexpr std::array<std::string_view, 17> news_fields = {
    "schema",       "purpose", "game",         "flavor",     "sequence",  "issued_at",
    "items",        "id",      "kind",         "title",      "summary",   "image_url",
    "image_sha256", "link",    "published_at", "expires_at", "retracted",
};
constexpr std::array<std::string_view, 10> catalog_fields = {
    "schema", "purpose", "catalog_sequence", "not_after",       "key_id",
    "games",  "game",    "channel",          "manifest_digest", "manifest_revision",
};
constexpr std::array<std::string_view, 4> sidecar_fields = {"algorithm", "key_id", "context",
                                                            "signature"};

// An unrecognised kind gets an empty list, so any object key in its document is reported unknown.
std::span<const std::string_view> known_fields(std::string_view kind) {
  if (kind == manifest_kind) return manifest_fields;
  if (kind == launcher_kind) return launcher_fields;
  if (kind == news_kind) return news_fields;
  if (kind == catalog_kind) return catalog_fields;
  if (kind == sidecar_kind) return sidecar_fields;
  return {};
}

std::string position_text(std::string_view category, const codec::ReadError& error) {
  const auto pos = error.position.value_or(codec::Position{0, 0});
  return fmt::format("{} at line {} column {}", category, pos.line, pos.column);
}

Check walk_unknown(std::span<const std::string_view> allowed, const Json& value,
                   const std::string& path) {
  if (value.is_array()) {
    // Array elements extend the path with an index, as in "platforms[0]"; object members add
    // ".key", or just the key at the top level.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = walk_unknown(allowed, value[i], fmt::format("{}[{}]", path, i)); !r) return r;
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // The first unknown key met in iteration order is reported, with the path of its enclosing
      // value.
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        return std::unexpected(CatalogError::unknown_field(path, key));
      }
      if (auto r = walk_unknown(allowed, member, path.empty() ? key : path + "." + key); !r) {
        return r;
      }
    }
  }
  return {};
}

}  // namespace

codec::ReadResult<Json> parse_json_document(std::string_view bytes) {
  codec::TextSource src(bytes,
                        {.depth_budget = document_depth_limit + 1, .refuse_repeated_keys = true});
  auto value = src.read_json_value();
  if (!value) {
    src.fix(value.error());
    return value;
  }
  // finish must also succeed after the single value, and its error replaces the value.
  if (auto end = src.finish(); !end) return std::unexpected(end.error());
  return value;
}

std::string_view category_word(const codec::ReadError& error) {
  switch (error.category) {
    case codec::ReadCategory::data:
      return "type";
    case codec::ReadCategory::end_of_input:
      return "truncated";
    case codec::ReadCategory::syntax:
      // Syntax errors fall through to the same "syntax" word returned for any category the switch
      // does not name.
      break;
  }
  return "syntax";
}

CatalogError json_parse_error(std::string_view kind, const codec::ReadError& error) {
  return CatalogError::malformed(
      fmt::format("{} is not valid JSON ({})", kind, position_text(category_word(error), error)));
}

Check check_payload_bounds(std::string_view kind, std::string_view payload) {
  // Size is checked before the canary search, so the search never runs over an oversized payload.
  if (payload.size() > payload_limit) {
    return std::unexpected(CatalogError::oversize_payload(kind, payload.size(), payload_limit));
  }
  // The canary search runs on the raw bytes, before any parsing.
  if (payload.find(staff_canary()) != std::string_view::npos) {
    return std::unexpected(CatalogError::staff_material_forbidden());
  }
  return {};
}

std::expected<DetachedSignature, CatalogError> parse_sidecar(std::string_view bytes) {
  // The sidecar gets the same two raw checks, with its own size limit, before it is parsed.
  if (bytes.size() > sidecar_limit) {
    return std::unexpected(
        CatalogError::oversize_payload(sidecar_kind, bytes.size(), sidecar_limit));
  }
  if (bytes.find(staff_canary()) != std::string_view::npos) {
    return std::unexpected(CatalogError::staff_material_forbidden());
  }
  auto value = parse_json_document(bytes);
  if (!value) {
    return std::unexpected(CatalogError::bad_sidecar(
        fmt::format("sidecar is not valid JSON ({})",
                    position_text(category_word(value.error()), value.error()))));
  }
  // Every failure from here on is reported as bad_sidecar, carrying the underlying message.
  if (auto r = check_unknown_fields(sidecar_kind, *value); !r) {
    return std::unexpected(CatalogError::bad_sidecar(r.error().message()));
  }
  // The staff screen runs again on the parsed value, whose decoded strings can differ from the raw
  // bytes searched above when escapes are used.
  if (!check_decoded_staff_strings(*value)) {
    return std::unexpected(CatalogError::bad_sidecar("sidecar carries staff material"));
  }
  auto sidecar = codec::from_value<DetachedSignature>(*value);
  if (!sidecar) {
    return std::unexpected(CatalogError::bad_sidecar(
        fmt::format("sidecar shape invalid ({})",
                    position_text(category_word(sidecar.error()), sidecar.error()))));
  }
  return std::move(*sidecar);
}

std::string detached_signing_message(std::string_view role, std::string_view payload) {
  // The message is the role's bytes followed by the raw digest of the payload, so a signature made
  // under one role does not verify under another.
  std::string message(role);
  message += sha256_raw(payload);
  return message;
}

Check verify_detached_signature(std::string_view public_key_hex, std::string_view role,
                                std::string_view expected_key_id, std::string_view payload,
                                const DetachedSignature& sidecar) {
  // Plain field comparisons come first, then key decoding, then the signature itself; each has its
  // own message, and only a failed ed25519 check yields bad_signature.
  if (sidecar.algorithm != sidecar_algorithm) {
    return std::unexpected(CatalogError::bad_sidecar(
        fmt::format("sidecar algorithm is not the frozen '{}'", sidecar_algorithm)));
  }
  if (sidecar.context != role) {
    return std::unexpected(CatalogError::bad_sidecar(
        fmt::format("sidecar context does not match the expected role '{}'", role)));
  }
  if (sidecar.key_id != expected_key_id) {
    return std::unexpected(
        CatalogError::bad_sidecar("sidecar key identity does not match the expected key"));
  }
  // The key must decode to 32 bytes and form a valid curve point before use; decode errors come
  // back from decode_hex_field unchanged.
  auto key = decode_hex_field("public key", public_key_hex, 32);
  if (!key) return std::unexpected(key.error());
  if (auto point = crypto::ed25519_decode_point(*key); !point) {
    return std::unexpected(CatalogError::bad_sidecar(
        fmt::format("public key is not a valid ed25519 point: {}", point.error())));
  }
  auto signature = decode_hex_field("signature", sidecar.signature, 64);
  if (!signature) return std::unexpected(signature.error());
  // The copies into fixed arrays rely on the 32- and 64-byte lengths already required by the
  // decodes above.
  crypto::Ed25519PublicKey k{};
  crypto::Ed25519Signature s{};
  std::copy(key->begin(), key->end(), k.begin());
  std::copy(signature->begin(), signature->end(), s.begin());
  if (!crypto::ed25519_verify(k, detached_signing_message(role, payload), s)) {
    return std::unexpected(CatalogError::bad_signature());
  }
  return {};
}

Check check_unknown_fields(std::string_view kind, const Json& value) {
  return walk_unknown(known_fields(kind), value, "");
}

std::expected<Json, CatalogError> parse_verified_payload(std::string_view kind,
                                                         std::string_view payload) {
  // Reached after the signature check, or through parse_structural after the bounds check only.
  auto value = parse_json_document(payload);
  if (!value) return std::unexpected(json_parse_error(kind, value.error()));
  // The staff screen runs before the allowlist, so staff material gets its own error even inside
  // an unknown field.
  if (auto r = check_decoded_staff_strings(*value); !r) return std::unexpected(r.error());
  if (auto r = check_unknown_fields(kind, *value); !r) return std::unexpected(r.error());
  return std::move(*value);
}

std::expected<Json, CatalogError> parse_structural(std::string_view kind,
                                                   std::string_view payload) {
  if (auto r = check_payload_bounds(kind, payload); !r) return std::unexpected(r.error());
  return parse_verified_payload(kind, payload);
}

// Errors from the typed conversion become malformed, labelled with the kind and the error's
// position.
template <class T>
std::expected<T, CatalogError> into_typed(std::string_view kind, const Json& value) {
  auto typed = codec::from_value<T>(value);
  if (!typed) {
    return std::unexpected(CatalogError::malformed(
        fmt::format("{} shape invalid ({})", kind,
                    position_text(category_word(typed.error()), typed.error()))));
  }
  return std::move(*typed);
}

// Explicit instantiations let the template body stay in this file for the three document types
// converted through it.
template std::expected<GameManifest, CatalogError> into_typed<GameManifest>(std::string_view,
                                                                            const Json&);
template std::expected<Catalog, CatalogError> into_typed<Catalog>(std::string_view, const Json&);
template std::expected<LauncherRelease, CatalogError> into_typed<LauncherRelease>(std::string_view,
                                                                                  const Json&);

std::expected<Json, CatalogError> authenticate_signed_payload(std::string_view kind,
                                                              std::string_view role,
                                                              std::string_view payload,
                                                              std::string_view sidecar_bytes,
                                                              std::string_view public_key_hex,
                                                              std::string_view expected_key_id) {
  // Order matters: bounds first, then sidecar and signature over the exact payload bytes, and
  // parsing only once the signature holds.
  if (auto r = check_payload_bounds(kind, payload); !r) return std::unexpected(r.error());
  auto sidecar = parse_sidecar(sidecar_bytes);
  if (!sidecar) return std::unexpected(sidecar.error());
  if (auto r = verify_detached_signature(public_key_hex, role, expected_key_id, payload, *sidecar);
      !r) {
    return std::unexpected(r.error());
  }
  return parse_verified_payload(kind, payload);
}

std::expected<Verified<GameManifest>, CatalogError> verify_signed_manifest_for_flavor(
    std::string_view payload, std::string_view sidecar, std::string_view public_key_hex,
    const ManifestExpectation& expectation, std::string_view expected_key_id, bool staff) {
  // As in the launcher path, the value is converted through into_typed_for_key with
  // expected_key_id and must pass the manifest rules in the requested staff or public mode before
  // it is wrapped as Verified.
  auto value = authenticate_signed_payload(manifest_kind, manifest_role, payload, sidecar,
                                           public_key_hex, expected_key_id);
  if (!value) return std::unexpected(value.error());
  auto manifest = into_typed_for_key<GameManifest>(manifest_kind, *value, expected_key_id);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto r = check_manifest_semantics_as(*manifest, *value, expectation, staff); !r) {
    return std::unexpected(r.error());
  }
  return Verified<GameManifest>{std::move(*manifest)};
}

}  // namespace launcher::catalog
