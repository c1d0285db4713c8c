// The launcher's own update as the page asks for it: "self_update_check", and the service
// functions it shares with "apply_self_update" (layout, trust anchor, release source, overlay,
// installed version, enrollment).

#include <nlohmann/json.hpp>

#include "build_info/version.hpp"
#include "catalog/now_unix.hpp"
#include "checker/origin.hpp"
#include "install/platform.hpp"
#include "selfupdate/build_identity.hpp"
#include "selfupdate/candidate.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/pointer.hpp"
#include "service/default_core_service.hpp"
#include "trust/anchor.hpp"
#include "trust/supplied_key.hpp"

namespace launcher::service {

namespace {

constexpr std::string_view self_update_check_command = "self_update_check";
// Shared by selfupdate_fetch and selfupdate_overlay_dir, which both refuse development-only input
// in production with this message.
constexpr std::string_view fixture_input_refusal =
    "fixture manifest input is dev-only; refused in production mode";

// Wraps an InvalidArgument naming the command, so each refusal here reaches the page as that
// command's argument error and not as a check failure.
std::unexpected<CoreError> selfupdate_refused(std::string_view command, std::string_view message) {
  return std::unexpected(CoreError::invalid_argument(std::string(command), std::string(message)));
}

}  // namespace

// Without a data directory there is no layout, and self_update_check then answers skipped_dev_run
// instead of failing.
std::optional<selfupdate::SelfUpdateLayout> DefaultCoreService::selfupdate_layout() const {
  if (!setup_.data_dir) return std::nullopt;
  return selfupdate::SelfUpdateLayout{*setup_.data_dir, *effective_install_root()};
}

// Picks the trust anchor for the release manifest. It is Production when no fixture is given, and
// a Fixture key when a dev-mode fixture supplies one. Otherwise it is the development test anchor
// that passing the dev gate yields.
std::expected<checker::PollAnchor, CoreError> DefaultCoreService::selfupdate_anchor(
    bool dev_mode, std::string_view command,
    const std::optional<api::DevManifestFixture>& fixture) const {
  checker::PollAnchor anchor{checker::PollAnchor::Production{}};
  if (!fixture) return anchor;
  const bool any_key = fixture->key_id || fixture->public_key_hex;
  if (!dev_mode) {
    if (any_key) {
      return selfupdate_refused(command,
                                "fixture trust anchors are dev-only; refused in production mode");
    }
    // A fixture without keys keeps the production anchor here; it is selfupdate_fetch that refuses
    // the fixture itself in production.
    return anchor;
  }
  // An error from supplied_key becomes the refusal message, and an empty result falls through to
  // the dev gate below.
  auto key = trust::supplied_key(fixture->key_id, fixture->public_key_hex);
  if (!key) return selfupdate_refused(command, key.error());
  if (*key) {
    anchor.value = checker::PollAnchor::Fixture{(*key)->key_id, (*key)->public_key_hex};
    return anchor;
  }
  auto gate = pass_dev_gate(command);
  if (!gate) return std::unexpected(std::move(gate.error()));
  anchor.value = checker::PollAnchor::DevTest{trust::dev_test_anchor(*gate)};
  return anchor;
}

// Order matters here. Production refuses any origin or fixture first. In dev mode a fixture wins
// over an origin, which is then ignored, and without either the default update origin is used. A
// fixture needs both its manifest path and its signature path.
std::expected<selfupdate::ReleaseSource, CoreError> DefaultCoreService::selfupdate_fetch(
    bool dev_mode, std::string_view command, const std::optional<std::string>& origin,
    const std::optional<api::DevManifestFixture>& fixture) const {
  // An origin or a fixture points the daemon at another host or at local files: development
  // input only, whatever the page would send.
  if (!dev_mode && (fixture || origin)) return selfupdate_refused(command, fixture_input_refusal);
  if (!fixture) return origin.value_or(std::string(checker::default_update_origin));
  if (fixture->manifest_path.empty()) {
    return selfupdate_refused(command, "self-update fixture requires manifest_path");
  }
  if (fixture->sig_path.empty()) {
    return selfupdate_refused(command, "self-update fixture requires manifest_sig_path");
  }
  return selfupdate::ReleaseFixture{fixture->manifest_path, fixture->sig_path};
}

// An explicit overlay takes precedence over the fixture's artifact_overlay_dir. The absence check
// comes before the dev check, so production passes when neither names a directory and is refused
// only when one does.
std::expected<std::optional<std::filesystem::path>, CoreError>
DefaultCoreService::selfupdate_overlay_dir(
    bool dev_mode, std::string_view command, const std::optional<std::string>& overlay,
    const std::optional<api::DevManifestFixture>& fixture) const {
  std::optional<std::string> chosen = overlay;
  if (!chosen && fixture) chosen = fixture->artifact_overlay_dir;
  if (!chosen) return std::nullopt;
  if (!dev_mode) return selfupdate_refused(command, fixture_input_refusal);
  return std::filesystem::path(*chosen);
}

// Returns the version from the active generation's receipt, found through the pointer. It falls
// back to the compiled build version when the pointer or receipt cannot be read, when the text is
// not a JSON object (parsing without exceptions yields a discarded value), or when "version" is
// missing or not a string.
std::string DefaultCoreService::installed_version(const selfupdate::SelfUpdateLayout& layout) {
  const std::string compiled(build_info::build_version);
  auto pointer = selfupdate::read_pointer(layout);
  if (!pointer || !*pointer) return compiled;
  auto bytes = selfupdate::read_self_update_document(
      std::filesystem::path((*pointer)->active.generation_path) / selfupdate::receipt_file_name);
  if (!bytes) return compiled;
  const auto value = nlohmann::ordered_json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return compiled;
  const auto version = value.find("version");
  if (version == value.end() || !version->is_string()) return compiled;
  return version->get<std::string>();
}

// Reads the rollout enrollment under the owner state's mutex; with no owner state the answer is
// false.
bool DefaultCoreService::early_enrollment() const {
  if (!setup_.state) return false;
  std::lock_guard lock(setup_.state->mutex);
  return setup_.state->state.settings.rollout_enrollment == api::RolloutEnrollment::early;
}

std::expected<selfupdate::SelfUpdateCandidate, CoreError>
DefaultCoreService::resolve_launcher_release(checker::PollAnchor anchor,
                                             selfupdate::ReleaseSource source,
                                             const selfupdate::SelfUpdateLayout& layout,
                                             std::uint64_t now) {
  auto platform = install::current_platform();
  if (!platform) return std::unexpected(std::move(platform.error()));
  // The store lives until the call returns, so the pointer into it that is handed to
  // resolve_candidate stays valid; without a store, a null pointer is passed.
  auto store = install_store();
  return selfupdate::resolve_candidate(
      {.anchor = std::move(anchor),
       .layout = layout,
       .channel = std::string(selfupdate::launcher_release_channel),
       .source = std::move(source),
       .now_unix = now,
       .install_store = store ? &*store : nullptr,
       .os = platform->first,
       .arch = platform->second,
       .early_enrollment = early_enrollment(),
       .fetch = setup_.fetch},
      setup_.dev_mode, &checker_mutex_);
}

// Failures split two ways: an unreadable pointer or a refused anchor or source becomes an error,
// while a release that cannot be resolved yields a check_failed answer. No layout, or an absent
// pointer, answers skipped_dev_run with the compiled version.
Result<api::SelfUpdateCheckResponse> DefaultCoreService::self_update_check(
    const api::SelfUpdateCheckRequest& request) {
  const std::string_view command = self_update_check_command;
  api::SelfUpdateCheckResponse answer;
  answer.state = std::string(api::self_update_state::skipped_dev_run);
  answer.current_version = std::string(build_info::build_version);
  auto layout = selfupdate_layout();
  if (!layout) return answer;
  auto pointer = selfupdate::read_pointer(*layout);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  if (!*pointer) return answer;

  const bool dev = setup_.dev_mode;
  auto anchor = selfupdate_anchor(dev, command, request.update_fixture);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  auto source = selfupdate_fetch(dev, command, request.origin, request.update_fixture);
  if (!source) return std::unexpected(std::move(source.error()));
  const auto now = static_cast<std::uint64_t>(catalog::now_unix());
  // Set only after the anchor and source are accepted, so a refused request never reads the
  // receipt.
  answer.current_version = installed_version(*layout);

  auto candidate = resolve_launcher_release(std::move(*anchor), std::move(*source), *layout, now);
  if (!candidate) {
    answer.state = std::string(api::self_update_state::check_failed);
    return answer;
  }
  if (candidate->update_available) {
    answer.state = std::string(api::self_update_state::update_available);
    answer.candidate_version = candidate->version;
    answer.enrolled = candidate->enrolled;
    answer.required = candidate->required;
  } else {
    // When the launcher is up to date, the candidate's version is reported only to a client that
    // is not enrolled.
    answer.state = std::string(api::self_update_state::up_to_date);
    answer.enrolled = candidate->enrolled;
    if (!candidate->enrolled) answer.candidate_version = candidate->version;
  }
  return answer;
}

}  // namespace launcher::service
