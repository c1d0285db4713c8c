#include "selfupdate/first_start_services.hpp"

#include <sys/stat.h>

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view pointer_file_name = "current-generation.json";
constexpr std::string_view journal_file_name = "self-update-journal.json";

CoreError unavailable(std::string_view what) {
  return CoreError::self_update_blocked(
      std::string(what) +
      " cannot be judged: this build carries no self-update; no owner is "
      "admitted");
}

bool present(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

class FirstStartServices final : public BootstrapServices {
 public:
  std::expected<PreElectionVerdict, CoreError> observe_pre_election(
      const SelfUpdateLayout&, const HandoffTimings&) override {
    return PreElectionVerdict{};
  }
  bool self_matches_binding(const fs::path&) override { return false; }
  std::expected<RecoveryOutcome, CoreError> recover(const SelfUpdateLayout&,
                                                    const owner::OwnerLock&,
                                                    const HandoffTimings&) override {
    return std::unexpected(unavailable("the self-update state of this data root"));
  }
  std::expected<std::optional<fs::path>, CoreError> read_pointer(
      const SelfUpdateLayout& layout) override {
    if (!present(layout.data_root / pointer_file_name)) return std::nullopt;
    return std::unexpected(unavailable("the generation pointer"));
  }
  std::expected<std::optional<JournalGenerations>, CoreError> read_journal(
      const SelfUpdateLayout& layout, std::uint64_t) override {
    if (!present(layout.data_root / journal_file_name)) return std::nullopt;
    return std::unexpected(unavailable("the self-update journal"));
  }
  std::expected<fs::path, CoreError> generation_entry_point(const fs::path&) override {
    return std::unexpected(unavailable("a launcher generation"));
  }
  std::optional<fs::path> own_generation_dir(const fs::path&) override { return std::nullopt; }
  std::expected<void, CoreError> validate_installed_generation(const std::string&) override {
    return std::unexpected(unavailable("a launcher generation"));
  }
  std::expected<std::optional<SeededGeneration>, CoreError> seed_first_install(
      const SelfUpdateLayout&, const fs::path&, std::uint64_t, bool) override {
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<BootstrapServices> first_start_services() {
  return std::make_shared<FirstStartServices>();
}

}  // namespace launcher::selfupdate
