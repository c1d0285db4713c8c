#include "selfupdate/first_start_services.hpp"

#include "install/platform.hpp"
#include "selfupdate/build_identity.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/generation.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/pointer.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;

CoreError journal_unavailable() {
  return CoreError::self_update_blocked(
      "a self-update journal cannot be carried on by this build; no owner is admitted");
}

std::uint64_t bootstrap_now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

class FirstStartServices final : public BootstrapServices {
 public:
  std::expected<PreElectionVerdict, CoreError> observe_pre_election(
      const SelfUpdateLayout&, const HandoffTimings&) override {
    return PreElectionVerdict{};
  }
  bool self_matches_binding(const fs::path&) override { return false; }

  std::expected<RecoveryOutcome, CoreError> recover(const SelfUpdateLayout& layout,
                                                    const owner::OwnerLock&,
                                                    const HandoffTimings&) override {
    auto journal = selfupdate::read_journal(layout, bootstrap_now_unix());
    if (!journal || *journal) return std::unexpected(journal_unavailable());
    auto pointer = selfupdate::read_pointer(layout);
    if (!pointer) return std::unexpected(pointer.error());
    if (!*pointer) {
      return std::unexpected(
          invalid_arg("no installed generation pointer; installer repair is required"));
    }
    auto platform = install::current_platform();
    if (!platform) return std::unexpected(platform.error());
    const GenerationSlot& active = (*pointer)->active;
    auto version = selfupdate::validate_installed_generation(active.generation_path,
                                                             platform->first, platform->second,
                                                             std::nullopt, active.build_identity);
    if (!version) {
      return std::unexpected(
          invalid_arg("active generation fails verification; installer repair is required"));
    }
    return RecoveryOutcome{RecoveryOutcome::Kind::active_selected, 0, *version};
  }

  std::expected<std::optional<fs::path>, CoreError> read_pointer(
      const SelfUpdateLayout& layout) override {
    auto pointer = selfupdate::read_pointer(layout);
    if (!pointer) return std::unexpected(pointer.error());
    if (!*pointer) return std::nullopt;
    return fs::path((*pointer)->active.generation_path);
  }

  std::expected<std::optional<JournalGenerations>, CoreError> read_journal(
      const SelfUpdateLayout& layout, std::uint64_t now_unix) override {
    auto journal = selfupdate::read_journal(layout, now_unix);
    if (!journal) return std::unexpected(journal.error());
    if (!*journal) return std::nullopt;
    return JournalGenerations{(*journal)->source_generation_path,
                              (*journal)->target_generation_path};
  }

  std::expected<fs::path, CoreError> generation_entry_point(const fs::path& generation) override {
    auto platform = install::current_platform();
    if (!platform) return std::unexpected(platform.error());
    return selfupdate::generation_entry_point(generation, platform->first);
  }

  // Linux and Windows generations hold their entry directly.
  std::optional<fs::path> own_generation_dir(const fs::path& executable) override {
    if (!executable.has_parent_path()) return std::nullopt;
    return executable.parent_path();
  }

  // Only the path reaches this call: the generation is verified against its own receipt's
  // identity, which its inventory must reproduce.
  std::expected<void, CoreError> validate_installed_generation(
      const std::string& generation_path) override {
    auto platform = install::current_platform();
    if (!platform) return std::unexpected(platform.error());
    auto bytes = read_self_update_document(fs::path(generation_path) / receipt_file_name);
    auto receipt = bytes ? codec::from_text<GenerationReceipt>(*bytes)
                         : codec::ReadResult<GenerationReceipt>(GenerationReceipt{});
    const std::string identity = receipt ? receipt->build_identity : std::string();
    auto version = selfupdate::validate_installed_generation(
        generation_path, platform->first, platform->second, std::nullopt, identity);
    if (!version) return std::unexpected(version.error());
    return {};
  }

  std::expected<std::optional<SeededGeneration>, CoreError> seed_first_install(
      const SelfUpdateLayout& layout, const fs::path& executable, std::uint64_t, bool) override {
    auto platform = install::current_platform();
    if (!platform) return std::unexpected(platform.error());
    return selfupdate::seed_first_install(layout, platform->first, platform->second, executable);
  }
};

}  // namespace

std::shared_ptr<BootstrapServices> first_start_services() {
  return std::make_shared<FirstStartServices>();
}

}  // namespace launcher::selfupdate
