/*
 * Decides whether a newer launcher build should be offered to this machine. resolve_candidate
 * obtains the release document and its signature sidecar (two fixture files in development mode,
 * otherwise two fetches from the origin), verifies them through the trust store chosen by the poll
 * anchor, finds the entry for this OS and architecture, and reads the installed generation
 * pointer. It then reads, or first saves, the machine roll shared with the update checker,
 * optionally under the caller's mutex. Rollout enrollment, the minimum-version requirement and
 * whether the signed identity is already active combine into the returned candidate. Each step
 * returns its error at once, so later steps run only after earlier ones succeed.
 */
#include "selfupdate/candidate.hpp"

#include <array>
#include <cmath>
#include <system_error>

#include "build_info/version.hpp"
#include "catalog/launcher_rules.hpp"
#include "checker/fetch_documents.hpp"
#include "checker/origin.hpp"
#include "checker/state.hpp"
#include "selfupdate/build_identity.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/durable_commit.hpp"
#include "selfupdate/pointer.hpp"
#include "trust/store.hpp"

namespace launcher::selfupdate {

namespace {

// The command name carried by every refusal from candidate resolution.
constexpr std::string_view candidate_command = "self_update_check";

std::unexpected<CoreError> candidate_refusal(std::string message) {
  return std::unexpected(
      CoreError::invalid_argument(std::string(candidate_command), std::move(message)));
}

// Failures to open the trust store and failures to verify are reported as the same verification
// mismatch, carrying the trust error's reason.
CoreError release_mismatch(const trust::TrustError& error) {
  return CoreError::verification_mismatch("self-update", "launcher-manifest",
                                          "vendor-signed launcher release",
                                          std::string(error.reason()));
}

std::string_view origin_without_trailing_slashes(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

// A read failure becomes an I/O error that names the document kind and its path.
std::expected<std::string, CoreError> read_fixture_document(const std::filesystem::path& path,
                                                            std::string_view what) {
  auto bytes = read_self_update_document(path);
  if (!bytes) {
    return std::unexpected(CoreError::io("fixture " + std::string(what) + " read failed at " +
                                         path.string() + ": " + bytes.error().text()));
  }
  return std::move(*bytes);
}

struct ReleaseDocuments {
  std::string release;
  std::string sidecar;
};

std::expected<ReleaseDocuments, CoreError> obtain_documents(const CandidateRequest& request,
                                                            bool dev_mode) {
  if (const auto* fixture = std::get_if<ReleaseFixture>(&request.source)) {
    // Production mode refuses fixture input before any file is read.
    if (!dev_mode) {
      return candidate_refusal("fixture manifest input is dev-only; refused in production mode");
    }
    auto release = read_fixture_document(fixture->release_path, "manifest");
    if (!release) return std::unexpected(std::move(release.error()));
    auto sidecar = read_fixture_document(fixture->sig_path, "sidecar");
    if (!sidecar) return std::unexpected(std::move(sidecar.error()));
    return ReleaseDocuments{std::move(*release), std::move(*sidecar)};
  }
  // Otherwise the source is an origin string, and it is checked before any request is made.
  const auto& origin = std::get<std::string>(request.source);
  if (auto valid = checker::check_origin(origin); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Both documents are fetched in one call, each limited to launcher_release_size_limit bytes. The
  // results come back in request order, release first.
  const std::array requests{
      checker::DocumentRequest{launcher_manifest_url(origin, request.channel),
                               launcher_release_size_limit},
      checker::DocumentRequest{launcher_manifest_sig_url(origin, request.channel),
                               launcher_release_size_limit},
  };
  auto results = checker::fetch_documents(requests, request.fetch);
  // Guards against a short result vector. The release's error is reported before the sidecar's, so
  // a failed release fetch wins.
  if (results.size() < 2)
    return std::unexpected(CoreError::io("self-update fetch returned no document"));
  if (!results[0]) return std::unexpected(std::move(results[0].error()));
  if (!results[1]) return std::unexpected(std::move(results[1].error()));
  return ReleaseDocuments{std::move(*results[0]), std::move(*results[1])};
}

// A machine is enrolled when the fraction lies in (0, 1] and exceeds the threshold, and early
// enrollment halves the roll. For example, fraction 0.3 with roll 0.5 is not enrolled normally
// (0.3 ≤ 0.5) but is enrolled early (0.3 > 0.25). A NaN fraction, a fraction of 0 and one above 1
// are never enrolled.
bool rollout_enrolled(double fraction, double roll, bool early) {
  const double threshold = early ? roll / 2 : roll;
  if (std::isnan(fraction)) return false;
  return fraction > 0 && fraction <= 1 && fraction > threshold;
}

}  // namespace

std::string launcher_manifest_url(std::string_view origin, std::string_view channel) {
  std::string url(origin_without_trailing_slashes(origin));
  url += '/';
  url += channel;
  url += "/launcher/manifest.json";
  return url;
}

std::string launcher_manifest_sig_url(std::string_view origin, std::string_view channel) {
  return launcher_manifest_url(origin, channel) + ".sig";
}

std::expected<catalog::LauncherRelease, CoreError> verify_launcher_release(
    std::string_view release, std::string_view sidecar, const checker::PollAnchor& anchor,
    std::string_view channel, catalog::OsName os, catalog::ArchName arch, std::uint64_t now_unix,
    const std::filesystem::path& data_root, bool dev_mode) {
  // Verification expects the public flavor and this machine's platform on the requested channel,
  // with no minimum sequence imposed.
  const trust::ExpectedLauncher expected{.minimum_sequence = std::nullopt,
                                         .channel = std::string(channel),
                                         .flavor = "public",
                                         .platform = trust::Platform{os, arch}};
  // Left empty until one of the branches below builds the store for the anchor in force.
  std::optional<trust::TrustStoreCore> store;
  // The production anchor always means the data root's store, also in development mode: the
  // developer anchor's key is in every copy of the program.
  if (anchor.is_production()) {
    auto production = trust::ProductionTrustStore::open(data_root);
    if (!production) return std::unexpected(release_mismatch(production.error()));
    store = std::move(production->store);
  } else if (!dev_mode) {
    return candidate_refusal("fixture trust anchors are dev-only; refused in production mode");
  } else if (const auto* fixture = std::get_if<checker::PollAnchor::Fixture>(&anchor.value)) {
    // A fixture anchor is built from its key id and hex public key. If it cannot be made, the
    // result is a refusal, not a verification mismatch.
    auto made = trust::TrustAnchor::make(fixture->key_id, fixture->public_key_hex, 1);
    if (!made) {
      return candidate_refusal("unusable fixture trust anchor: " +
                               std::string(made.error().reason()));
    }
    store = trust::TrustStoreCore::genesis(std::move(*made));
  } else {
    // The remaining development anchor already carries a ready-made trust anchor.
    store =
        trust::TrustStoreCore::genesis(std::get<checker::PollAnchor::DevTest>(anchor.value).anchor);
  }
  // Checks the signed release against the expected channel, flavor and platform at the caller's
  // time.
  auto verified = store->verify_launcher(release, sidecar, expected, now_unix);
  if (!verified) return std::unexpected(release_mismatch(verified.error()));
  return std::move(verified->value);
}

std::expected<double, CoreError> shared_machine_roll(const std::filesystem::path& data_root,
                                                     const install::InstallStore* store) {
  std::error_code ec;
  // Existence is checked before loading so that a roll first created by the load can be told
  // apart. An error during the check counts as absent.
  const bool existed =
      std::filesystem::exists(data_root / checker::checker_state_file_name, ec) && !ec;
  auto state = checker::load_checker_state(data_root);
  if (!state) return std::unexpected(std::move(state.error()));
  // The roll is saved only when the file was absent and a store is given. Otherwise the loaded
  // roll is returned without writing anything.
  if (!existed && store != nullptr) {
    if (auto saved = checker::save_checker_state(data_root, *store, *state); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  return state->machine_roll;
}

std::expected<SelfUpdateCandidate, CoreError> resolve_candidate(const CandidateRequest& request,
                                                                bool dev_mode,
                                                                std::mutex* roll_mutex) {
  auto documents = obtain_documents(request, dev_mode);
  if (!documents) return std::unexpected(std::move(documents.error()));
  auto release = verify_launcher_release(documents->release, documents->sidecar, request.anchor,
                                         request.channel, request.os, request.arch,
                                         request.now_unix, request.layout.data_root, dev_mode);
  if (!release) return std::unexpected(std::move(release.error()));
  // A release with no signed rollout fraction is refused, not treated as fully rolled out.
  if (!release->rollout_fraction) {
    return candidate_refusal(
        "launcher release carries no signed rollout fraction; refusing closed");
  }
  const catalog::LauncherPlatform* entry = nullptr;
  // The first entry that matches both OS and architecture is used.
  for (const auto& platform : release->platforms) {
    if (platform.os == request.os && platform.arch == request.arch) {
      entry = &platform;
      break;
    }
  }
  if (entry == nullptr) {
    return candidate_refusal("launcher release covers no " +
                             std::string(catalog::os_word(request.os)) + "/" +
                             std::string(catalog::arch_word(request.arch)) + " payload");
  }
  if (!entry->build_identity) {
    return candidate_refusal("launcher platform entry carries no signed build identity");
  }
  auto pointer = read_pointer(request.layout);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  // The outer result succeeded, but an empty inner value means no pointer is installed.
  if (!*pointer) {
    return candidate_refusal("no installed generation pointer; installer repair is required");
  }
  // An identity equal to the active one suppresses both the requirement and the offer.
  const bool already_active =
      nonce_matches((*pointer)->active.build_identity, *entry->build_identity);
  std::unique_lock<std::mutex> roll_lock;
  // The lock covers only the roll read and first save, and it is released before the rest of the
  // decision is computed.
  if (roll_mutex != nullptr) roll_lock = std::unique_lock(*roll_mutex);
  auto roll = shared_machine_roll(request.layout.data_root, request.install_store);
  if (roll_lock) roll_lock.unlock();
  if (!roll) return std::unexpected(std::move(roll.error()));

  const double fraction = *release->rollout_fraction;
  const bool enrolled = rollout_enrolled(fraction, *roll, request.early_enrollment);
  // Required only when the release names a minimum version, the running build is below it, and the
  // signed build is not already active. An update is offered when the machine is enrolled or the
  // update is required, unless the build is active. For example, fraction 0.1 with roll 0.8 is not
  // enrolled, yet a running version below the minimum still makes the update available.
  const bool required =
      release->minimum_version && !already_active &&
      catalog::launcher_version_below(build_info::build_version, *release->minimum_version);
  return SelfUpdateCandidate{.version = release->version,
                             .url = entry->url,
                             .sha256 = entry->sha256,
                             .build_identity = *entry->build_identity,
                             .release_sequence = release->release_sequence,
                             .rollout_fraction = fraction,
                             .machine_roll = *roll,
                             .size = entry->size,
                             .enrolled = enrolled,
                             .required = required,
                             .update_available = (enrolled || required) && !already_active};
}

}  // namespace launcher::selfupdate
