// Bodies still to come; each answers NotImplemented so that callers build.
#include "api/verify.hpp"
#include "install/store.hpp"

namespace launcher::install {

namespace {
// Builds the one error every body here answers with: a not-implemented `CoreError` carrying the
// operation's name in `what`, together with "install store records" and "not built yet".
CoreError store_pending_error(std::string_view what) {
  return CoreError::not_implemented(std::string(what), "install store records", "not built yet");
}
}  // namespace

// Answers every call with the not-implemented error without reading either file, so
// `load_record_with_active` and the locked record read in `install` both fail with this error.
std::expected<ActivationRecord, CoreError> InstallStore::load_activation_recovered(
    std::string_view, std::string_view) const {
  return std::unexpected(store_pending_error("load_activation_recovered"));
}
// Writes no journal and no record, so a caller storing a changed record, such as `install` after
// disqualifying a generation, gets the not-implemented error back.
std::expected<void, CoreError> InstallStore::store_activation(std::string_view, std::string_view,
                                                              const ActivationRecord&,
                                                              std::string_view) const {
  return std::unexpected(store_pending_error("store_activation"));
}
std::expected<ActivationRecord, CoreError> InstallStore::load_activation(std::string_view,
                                                                         std::string_view) const {
  return std::unexpected(store_pending_error("load_activation"));
}
std::expected<std::optional<ActivationJournal>, CoreError> InstallStore::load_journal(
    std::string_view, std::string_view) const {
  return std::unexpected(store_pending_error("load_journal"));
}
std::expected<ActivationRecord, CoreError> InstallStore::recover_activation(
    std::string_view, std::string_view) const {
  return std::unexpected(store_pending_error("recover_activation"));
}
std::expected<ActivationRecord, CoreError> InstallStore::read_activation(std::string_view,
                                                                         std::string_view) const {
  return std::unexpected(store_pending_error("read_activation"));
}
std::expected<std::optional<GenerationRef>, CoreError> InstallStore::active_ref(
    std::string_view, std::string_view) const {
  return std::unexpected(store_pending_error("active_ref"));
}
std::expected<ResolvedVersion, CoreError> InstallStore::resolve_active(std::string_view,
                                                                       std::string_view) const {
  return std::unexpected(store_pending_error("resolve_active"));
}
// Never fails and reads no cache: the release sequence is always absent, which is how the header
// reports a manifest that is not cached, and the reference's digest and generation pass through
// unchanged.
InstalledGeneration InstallStore::resolve_target_seq(std::string_view, std::string_view,
                                                     const GenerationRef& ref) const {
  return InstalledGeneration{std::nullopt, ref.digest, ref.generation};
}
std::expected<files::CapDir, CoreError> InstallStore::open_generation(std::string_view,
                                                                      std::string_view,
                                                                      std::string_view,
                                                                      std::uint64_t) const {
  return std::unexpected(store_pending_error("open_generation"));
}
std::expected<void, CoreError> InstallStore::validate_generation_cap(std::string_view,
                                                                     std::string_view,
                                                                     const GenerationRef&,
                                                                     const files::CapDir&) const {
  return std::unexpected(store_pending_error("validate_generation_cap"));
}
std::expected<files::CapDir, CoreError> InstallStore::open_validated_generation(
    std::string_view, std::string_view, const GenerationRef&) const {
  return std::unexpected(store_pending_error("open_validated_generation"));
}
std::expected<void, CoreError> InstallStore::validate_generation_ref(std::string_view,
                                                                     std::string_view,
                                                                     const GenerationRef&) const {
  return std::unexpected(store_pending_error("validate_generation_ref"));
}
std::expected<void, CoreError> InstallStore::verify_placed_files(const files::CapDir&,
                                                                 std::span<const catalog::Artifact>,
                                                                 std::string_view) const {
  return std::unexpected(store_pending_error("verify_placed_files"));
}
// Always false, whatever the artifacts, generation or digest. In `install` this means a record
// whose active digest matches never takes the up-to-date path and goes on to the disqualification
// step instead.
bool InstallStore::generation_files_valid(std::string_view, std::string_view,
                                          std::span<const catalog::Artifact>, std::uint64_t,
                                          std::string_view) const {
  return false;
}
std::expected<api::VerifyFilesResponse, CoreError> InstallStore::verify_files(
    std::string_view, std::string_view) const {
  return std::unexpected(store_pending_error("verify_files"));
}
// The target is checked first, so an unsafe game or channel gives `check_target`'s
// `InvalidArgument` before any file access.
std::expected<InstalledState, CoreError> InstallStore::installed_state(
    std::string_view game, std::string_view channel) const {
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  auto dir = open_game_cap(game, channel);
  // A missing target directory means nothing was ever installed there, so the answer is the empty
  // state with no active and no previous good generation. Any other open failure, and an existing
  // directory, end in the not-implemented error.
  if (!dir && dir.error().kind() == files::IoErrorKind::NotFound) return InstalledState{};
  return std::unexpected(store_pending_error("installed_state"));
}
// `install` reaches this only after `generation_files_valid` succeeds. It answers the
// not-implemented error without reading the cancel flag or calling the callback.
std::expected<InstallOutcome, CoreError> InstallStore::finish_up_to_date(
    const CancelFlag&, std::string_view, InstallOutcome, const OutcomeCallback&) const {
  return std::unexpected(store_pending_error("finish_up_to_date"));
}

}  // namespace launcher::install
