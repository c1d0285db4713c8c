// The developer commands over the signed-document checks: "dev.verify_manifest" against a fixture
// or the developer test anchor, and "dev.validate_catalog". A document that fails its checks is an
// answer (`valid` false with the failure's code), not a failure of the command.

#include "catalog/catalog_rules.hpp"
#include "catalog/now_unix.hpp"
#include "service/default_core_service.hpp"
#include "service/params.hpp"
#include "settings/file_text.hpp"
#include "trust/store.hpp"
#include "trust/supplied_key.hpp"

namespace launcher::service {
namespace {

// The command name both labels argument errors through `invalid` and is handed to the development
// gate, so a refusal names "dev.verify_manifest".
constexpr std::string_view verify_command = "dev.verify_manifest";
// Version given to an anchor built from a caller-supplied key; the developer test anchor is used
// instead when no key is supplied.
constexpr std::uint32_t explicit_anchor_version = 1;

// Wraps a message as an invalid-argument error attributed to the verify command, ready to be
// returned as the failed Result.
std::unexpected<CoreError> invalid(std::string message) {
  return std::unexpected(
      CoreError::invalid_argument(std::string(verify_command), std::move(message)));
}

}  // namespace

Result<api::DevVerifyManifestResponse> DefaultCoreService::dev_verify_manifest(
    const api::DevVerifyManifestRequest& request) {
  // The gate runs before any file is read, and its token is the only way below to obtain the
  // developer test anchor.
  auto gate = pass_dev_gate(verify_command);
  if (!gate) return std::unexpected(gate.error());
  auto manifest = settings::read_file_bytes(request.bytes_path);
  if (!manifest) return std::unexpected(manifest.error());
  auto sidecar = settings::read_file_bytes(request.sig_path);
  if (!sidecar) return std::unexpected(sidecar.error());

  // Three outcomes: an error for an unusable key id and hex pair, an empty optional when no key
  // was supplied, and a key otherwise; only the error aborts here.
  auto key = trust::supplied_key(request.key_id, request.public_key_hex);
  if (!key) return invalid(std::string(key.error()));
  std::optional<trust::TrustAnchor> anchor;
  if (*key) {
    auto made =
        trust::TrustAnchor::make((*key)->key_id, (*key)->public_key_hex, explicit_anchor_version);
    if (!made) {
      return invalid("unusable explicit trust anchor: " + std::string(made.error().reason()));
    }
    anchor = std::move(*made);
  } else {
    // No explicit key, so the check falls back to the developer test anchor, which requires the
    // gate's proof.
    anchor = trust::dev_test_anchor(*gate);
  }

  std::optional<trust::Platform> platform;
  // Half a platform is refused rather than completed: for example, expected_os without
  // expected_arch fails here before either value is parsed.
  if (request.expected_os.has_value() != request.expected_arch.has_value()) {
    return invalid("expected_os and expected_arch must be supplied together or not at all");
  }
  if (request.expected_os) {
    auto os = parse_expected_os(*request.expected_os);
    if (!os) return std::unexpected(os.error());
    auto arch = parse_expected_arch(*request.expected_arch);
    if (!arch) return std::unexpected(arch.error());
    platform = trust::Platform{*os, *arch};
  }
  const trust::ExpectedManifest expected{std::nullopt, request.expected_game,
                                         request.expected_channel,
                                         request.expected_flavor.value_or("public"), platform};
  trust::FixtureTrustStore store(std::move(*anchor));
  auto verified = store.verify_manifest(*manifest, *sidecar, expected,
                                        static_cast<std::uint64_t>(catalog::now_unix()));
  // A manifest that fails verification is still a successful command; the failure's reason travels
  // in the response.
  if (!verified)
    return api::DevVerifyManifestResponse{false, std::string(verified.error().reason())};
  return api::DevVerifyManifestResponse{true, std::nullopt};
}

Result<api::DevValidateCatalogResponse> DefaultCoreService::dev_validate_catalog(
    const api::DevValidateCatalogRequest& request) {
  // As with verification, a catalog that breaks its rules yields valid false with the reason; only
  // a gate refusal or an unreadable file fails the command.
  if (auto gate = check_dev("dev.validate_catalog"); !gate) return std::unexpected(gate.error());
  auto bytes = settings::read_file_bytes(request.catalog_path);
  if (!bytes) return std::unexpected(bytes.error());
  auto catalog = catalog::validate_catalog_bytes(
      *bytes, {std::nullopt, static_cast<std::uint64_t>(catalog::now_unix())});
  if (!catalog)
    return api::DevValidateCatalogResponse{false, std::string(catalog.error().reason())};
  return api::DevValidateCatalogResponse{true, std::nullopt};
}

}  // namespace launcher::service
