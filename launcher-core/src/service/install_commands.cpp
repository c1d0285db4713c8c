// "install_update", "verify_files" and "cancel_operation": which signed manifest is installed,
// under which trust and through which fetcher, and what the daemon records and announces about
// it. The install itself runs on a thread of its own while the command's worker waits for it.

#include <fmt/format.h>

#include "catalog/now_unix.hpp"
#include "crypto/uuid.hpp"
#include "install/artifact_workers.hpp"
#include "install/cached_manifest.hpp"
#include "install/fetch_urls.hpp"
#include "install/http_fetcher.hpp"
#include "install/manifest_cache.hpp"
#include "install/overlay_fetcher.hpp"
#include "install/request_checks.hpp"
#include "install/transaction.hpp"
#include "service/default_core_service.hpp"
#include "service/install_progress.hpp"
#include "settings/file_text.hpp"
#include "sync/own_thread.hpp"
#include "trust/anchor.hpp"
#include "trust/store.hpp"
#include "trust/supplied_key.hpp"

namespace launcher::service {

namespace {

// "install_update" takes one of two roads. Without a fixture it picks the cached manifest that
// matches the requested version and re-verifies it against the production trust store. With a
// fixture, allowed only in dev mode, it verifies the supplied files under a supplied key or the
// dev test anchor. Both roads end in run_install, either directly with an overlay fetcher or
// through run_with_http. run_install claims or makes up the operation id, runs the engine on its
// own thread and settles the result in install_ops_ through a scope guard. On any failure,
// install_update drops the id's entry if no run claimed it.
constexpr std::string_view install_command = "install_update";
// The version given to a trust anchor built from a key supplied with the fixture.
constexpr std::uint32_t fixture_anchor_version = 1;

// A clock before the epoch is clamped rather than converted: a reading of -5 gives 0, not a huge
// unsigned value.
std::uint64_t now_seconds() {
  const auto now = catalog::now_unix();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Invalid-argument errors are attributed to the command name "install_update".
CoreError install_invalid(std::string message) {
  return CoreError::invalid_argument(std::string(install_command), std::move(message));
}

// Names the request as game/channel@version; game "a", channel "b", version "3" gives "a/b@3".
CoreError manifest_not_found(const api::InstallUpdateRequest& request) {
  return CoreError::not_found(
      "manifest", fmt::format("{}/{}@{}", request.game, request.channel, request.version));
}

// The first field is left empty and the fourth is the literal "public". The platform is bound only
// when given: the cache road passes this machine's platform, the fixture road passes none.
trust::ExpectedManifest expectation(const api::InstallUpdateRequest& request,
                                    std::optional<trust::Platform> platform) {
  return trust::ExpectedManifest{std::nullopt, request.game, request.channel, "public", platform};
}

// Runs `body` on a thread of its own and waits for it; a thread that cannot start, or a body that
// ends by an exception, gives Io "install runtime failed: {}".
template <class T, class Body>
std::expected<T, CoreError> on_install_thread(Body body) {
  return sync::run_on_own_thread<T>("install", std::move(body), install::runtime_failed);
}

}  // namespace

// The install run shared by both roads, whatever the fetcher.
Result<api::InstallUpdateResponse> DefaultCoreService::run_install(
    const install::InstallStore& store, const trust::InstallInput& input,
    const install::ArtifactFetch& fetcher, const api::InstallUpdateRequest& request) {
  // The version is parsed before any claim, so a bad version leaves the registry untouched and
  // install_update can still remove an entry made by note_accepted.
  auto version = install::VersionSpec::parse(request.version);
  if (!version) return std::unexpected(std::move(version.error()));
  install::CancelFlag cancel;
  std::string operation_id;
  // With the request's id, claim shares the registry entry's cancel flag, so a cancel that came
  // first is seen. Otherwise the flag and the "install-<uuid>" id belong to no registry entry, and
  // cancel_operation cannot reach this run.
  if (request.operation_id) {
    cancel = install_ops_.claim(*request.operation_id, now_seconds());
    operation_id = *request.operation_id;
  } else {
    auto uuid = crypto::random_uuid();
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    cancel = install::make_cancel_flag();
    operation_id = "install-" + *uuid;
  }
  // This starts as a failure so that, if an exception leaves the block before the assignment,
  // Settle settles a failure rather than an unset value.
  std::expected<install::InstallOutcome, CoreError> result =
      std::unexpected(CoreError::io("install runtime failed: the install did not run"));
  {
    // Whatever happens from here, the claimed entry is settled and the completion announced.
    struct Settle {
      DefaultCoreService& service;
      const api::InstallUpdateRequest& request;
      std::uint64_t release_sequence;
      std::expected<install::InstallOutcome, CoreError>& result;
      ~Settle() {
        settle_install_result(service.install_ops_, service.setup_.state, request.operation_id,
                              request, release_sequence, result, now_seconds());
      }
    } settle{*this, request, input.manifest.release_sequence, result};

    // The options carry operation_id, which may be the generated one. The parsed version is moved
    // in, so it is not used again here.
    auto opts = install::InstallOpts::make(operation_id, std::move(*version), now_seconds());
    opts.cancel = cancel;
    // Progress events need an owner state to be emitted into. The hooks carry only the request's
    // own id.
    if (setup_.state) {
      auto hooks =
          make_progress_hooks(setup_.state, request.game, request.channel, request.operation_id);
      opts.on_progress = std::make_shared<const install::ProgressHook>(std::move(hooks.progress));
      opts.on_plan = std::make_shared<const install::PlanHook>(std::move(hooks.plan));
    }
    // The committed identity is recorded as soon as the engine reports its outcome. A later
    // failure then still settles as installed, and a cancel answers "already committed".
    if (request.operation_id) {
      opts.on_outcome = std::make_shared<const install::OutcomeHook>(
          [this, id = *request.operation_id, game = request.game](
              const install::InstallOutcome& o) { install_ops_.record_outcome(id, game, o); });
    }
    // The lambda captures by reference. That holds only because on_install_thread waits for the
    // thread to end.
    result = on_install_thread<install::InstallOutcome>(
        [&] { return install::install(store, input, fetcher, std::move(opts)); });
  }
  // By here Settle has already recorded and announced the result, whichever way it went.
  if (!result) return std::unexpected(std::move(result.error()));
  api::InstallUpdateResponse response;
  // An up-to-date answer leaves installed, generation and verified_files unset.
  if (result->up_to_date) {
    response.up_to_date = true;
  } else {
    response.installed = result->digest;
    response.generation = result->generation;
    response.verified_files = result->verified_files;
  }
  return response;
}

Result<api::InstallUpdateResponse> DefaultCoreService::run_with_http(
    const install::InstallStore& store, const trust::InstallInput& input,
    const api::InstallUpdateRequest& request) {
  // Fetch URLs come from the verified manifest, and fetch settings from setup_.fetch. A failure
  // here comes before any claim.
  auto fetcher =
      install::HttpFetcher::for_urls(install::artifact_fetch_urls(input.manifest), setup_.fetch);
  if (!fetcher) return std::unexpected(std::move(fetcher.error()));
  return run_install(store, input, *fetcher, request);
}

Result<api::InstallUpdateResponse> DefaultCoreService::run_production_cached(
    const install::InstallStore& store, const api::InstallUpdateRequest& request,
    const install::CachedManifest& cached) {
  // Production re-verification needs the detached signature, so a cache entry without one is
  // refused.
  if (!cached.sidecar) {
    return std::unexpected(
        install_invalid("cached manifest lacks its detached sidecar; cannot production re-verify"));
  }
  // Without a configured data dir, the install root's parent is used: a root "d/installs" gives
  // "d". A root with no parent gives an error.
  std::optional<std::filesystem::path> trust_dir = setup_.data_dir;
  if (!trust_dir && store.root().has_parent_path()) trust_dir = store.root().parent_path();
  if (!trust_dir) {
    return std::unexpected(
        install_invalid("cached manifest failed production re-verification (no owner data dir)"));
  }
  // Every trust failure on this road becomes one invalid-argument error that carries the trust
  // reason.
  const auto reverify_failed = [](const trust::TrustError& error) {
    return install_invalid(
        fmt::format("cached manifest failed production re-verification ({})", error.reason()));
  };
  auto trust_store = trust::ProductionTrustStore::open(*trust_dir);
  if (!trust_store) return std::unexpected(reverify_failed(trust_store.error()));
  auto platform = install::current_platform();
  if (!platform) return std::unexpected(std::move(platform.error()));
  // The cached receipt is verified together with the manifest bytes and sidecar, under an
  // expectation bound to this machine's platform.
  auto input = trust_store->verify_local_install_input(
      cached.manifest_bytes, *cached.sidecar, cached.receipt, expectation(request, *platform));
  if (!input) return std::unexpected(reverify_failed(input.error()));
  // The cache road always fetches over HTTP.
  return run_with_http(store, *input, request);
}

Result<api::InstallUpdateResponse> DefaultCoreService::install_from_cache(
    const install::InstallStore& store, const api::InstallUpdateRequest& request) {
  // The version is parsed here only to choose an entry; run_install parses it again.
  auto version = install::VersionSpec::parse(request.version);
  if (!version) return std::unexpected(std::move(version.error()));
  auto listed = store.cached_manifests(request.game, request.channel);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const install::CachedManifestEntry* chosen = nullptr;
  // For "latest" the highest release sequence wins, and ties go to the later listed entry:
  // sequences 3, 5, 5 pick the second 5. Any other form takes the first entry whose digest or
  // sequence matches.
  for (const auto& entry : *listed) {
    if (std::holds_alternative<install::VersionSpec::Latest>(version->form())) {
      if (chosen == nullptr || entry.release_sequence >= chosen->release_sequence) chosen = &entry;
    } else if (version->matches_manifest(entry.digest, entry.release_sequence)) {
      chosen = &entry;
      break;
    }
  }
  if (chosen == nullptr) return std::unexpected(manifest_not_found(request));
  auto cached = store.load_cached_manifest_in(request.game, request.channel, chosen->digest, false);
  if (!cached) return std::unexpected(std::move(cached.error()));
  // An entry listed but no longer loadable is treated as not found.
  if (!*cached) return std::unexpected(manifest_not_found(request));
  return run_production_cached(store, request, **cached);
}

Result<api::InstallUpdateResponse> DefaultCoreService::install_from_fixture(
    const install::InstallStore& store, const api::InstallUpdateRequest& request) {
  const auto& fixture = *request.manifest_fixture;
  // This is refused outside dev mode before any fixture file is read.
  if (!setup_.dev_mode) {
    return std::unexpected(
        install_invalid("fixture manifest input is dev-only; refused in production mode"));
  }
  auto manifest_bytes = settings::read_file_bytes(fixture.manifest_path);
  if (!manifest_bytes) {
    return std::unexpected(
        CoreError::io("fixture manifest read failed: " + manifest_bytes.error().message()));
  }
  auto sidecar = settings::read_file_bytes(fixture.sig_path);
  if (!sidecar) {
    return std::unexpected(
        CoreError::io("fixture sidecar read failed: " + sidecar.error().message()));
  }
  // A malformed key is an error. No key at all gives an empty value, and then the dev gate must
  // pass before the dev test anchor is used.
  auto key = trust::supplied_key(fixture.key_id, fixture.public_key_hex);
  if (!key) return std::unexpected(install_invalid(std::string(key.error())));
  std::optional<trust::TrustAnchor> anchor;
  if (*key) {
    auto made =
        trust::TrustAnchor::make((*key)->key_id, (*key)->public_key_hex, fixture_anchor_version);
    if (!made) {
      return std::unexpected(
          install_invalid(fmt::format("unusable fixture trust anchor: {}", made.error().reason())));
    }
    anchor = std::move(*made);
  } else {
    auto gate = pass_dev_gate(install_command);
    if (!gate) return std::unexpected(std::move(gate.error()));
    anchor = trust::dev_test_anchor(*gate);
  }
  // Unlike the cache road, fixture verification is checked against the current time.
  trust::FixtureTrustStore trust_store(*anchor);
  auto input = trust_store.verify_install_input(*manifest_bytes, *sidecar,
                                                expectation(request, std::nullopt), now_seconds());
  if (!input) {
    return std::unexpected(
        install_invalid(fmt::format("fixture manifest rejected ({})", input.error().reason())));
  }
  // A manifest whose game or channel differs from the request's is refused.
  if (input->manifest.game != request.game || input->manifest.channel != request.channel) {
    return std::unexpected(install_invalid("fixture manifest binds a different game/channel"));
  }
  auto version = install::VersionSpec::parse(request.version);
  if (!version) return std::unexpected(std::move(version.error()));
  // A fixture whose digest and release sequence do not match the requested version answers not
  // found, as the cache road does.
  if (!version->matches_manifest(input->manifest_digest, input->manifest.release_sequence)) {
    return std::unexpected(manifest_not_found(request));
  }
  auto installed = [&]() -> Result<api::InstallUpdateResponse> {
    // Without an overlay dir, artifacts come over HTTP from the manifest's URLs; with one, from
    // the local overlay.
    if (!fixture.artifact_overlay_dir) return run_with_http(store, *input, request);
    const install::OverlayFetcher overlay(*fixture.artifact_overlay_dir);
    return run_install(store, *input, overlay, request);
  }();
  // A failed install is returned unchanged and persists no dev authorization.
  if (!installed) return installed;
  // Dev launch authorization is persisted only after a successful install. By then the run has
  // already been settled and announced as installed, even if this step turns the answer into an
  // error.
  if (auto kept = store.persist_dev_authorization(request.game, request.channel,
                                                  input->manifest_digest, *sidecar, *anchor);
      !kept) {
    return std::unexpected(install_invalid(
        fmt::format("fixture install succeeded but dev launch authorization failed: {}",
                    kept.error().message())));
  }
  return installed;
}

Result<api::InstallUpdateResponse> DefaultCoreService::install_update(
    const api::InstallUpdateRequest& request) {
  auto result = [&]() -> Result<api::InstallUpdateResponse> {
    const auto store = install_store();
    // With no install store, the request fails before either road starts.
    if (!store) return std::unexpected(CoreError::io("install root not configured"));
    if (!request.manifest_fixture) return install_from_cache(*store, request);
    return install_from_fixture(*store, request);
  }();
  // An id no install run took may be used again at once; a claimed one was settled.
  if (!result && request.operation_id) install_ops_.remove_unclaimed(*request.operation_id);
  return result;
}

Result<api::VerifyFilesResponse> DefaultCoreService::verify_files(
    const api::VerifyFilesRequest& request) {
  const auto store = install_store();
  if (!store) return std::unexpected(CoreError::io("install root not configured"));
  return store->verify_files(request.game, request.channel);
}

Result<api::CancelOperationResponse> DefaultCoreService::cancel_operation(
    const api::CancelOperationRequest& request) {
  const auto store = install_store();
  // Without a store, cancel answers without waiting on any commit lock.
  return install_ops_.cancel(request.operation_id, now_seconds(), store ? &*store : nullptr);
}

}  // namespace launcher::service
