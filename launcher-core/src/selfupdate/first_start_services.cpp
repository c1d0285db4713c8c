/*
 * Adapts the self-update free functions to the BootstrapServices interface. Each override builds
 * what its call needs on the spot, then forwards to the matching selfupdate function and passes
 * any error on unchanged. Those inputs are real process operations and the system clock from the
 * given timings, hooks, or the current platform's OS and architecture pair. No state is kept
 * between calls, so the overrides can be called in any order. Where a platform is needed, a failed
 * platform lookup ends the call before anything else is done, and pointer and journal reads are
 * narrowed down to the generation paths they name.
 */
#include "selfupdate/first_start_services.hpp"

#include "install/platform.hpp"
#include "selfupdate/build_identity.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/generation.hpp"
#include "selfupdate/handoff_hooks.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/pointer.hpp"
#include "selfupdate/process_ops.hpp"
#include "selfupdate/upgrade_child.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;

// Stateless: every override creates its helpers per call, so one shared instance serves any number
// of callers.
class FirstStartServices final : public BootstrapServices {
 public:
  std::expected<PreElectionVerdict, CoreError> observe_pre_election(
      const SelfUpdateLayout& layout, const HandoffTimings& timings) override {
    RealProcessOps ops(timings);
    SystemClock clock;
    // Reads the discovery document now, so the winner epoch the observer sees is the one on disk
    // at this call, or none if it is missing or unparseable.
    DiscoveryProofHooks hooks(layout.data_root);
    return selfupdate::observe_pre_election(layout, timings, ops, clock, hooks);
  }

  bool self_matches_binding(const fs::path& data_root) override {
    return selfupdate::self_matches_binding(data_root);
  }

  std::expected<RecoveryOutcome, CoreError> recover(const SelfUpdateLayout& layout,
                                                    owner::OwnerLock& held,
                                                    const HandoffTimings& timings) override {
    // The pair's first member is the OS and its second the architecture, the order every call
    // below passes them in.
    auto platform = install::current_platform();
    if (!platform) return std::unexpected(platform.error());
    RealProcessOps ops(timings);
    SystemClock clock;
    // No daemon is reached during this recovery: no ping or proof is ever observed, and quiescing
    // always succeeds.
    NoopHooks hooks;
    const RecoveryContext context{timings, layout, platform->first, platform->second};
    return selfupdate::recover(context, ops, clock, hooks, held, false);
  }

  std::expected<std::optional<fs::path>, CoreError> read_pointer(
      const SelfUpdateLayout& layout) override {
    auto pointer = selfupdate::read_pointer(layout);
    if (!pointer) return std::unexpected(pointer.error());
    // An absent pointer is passed on as no path rather than as an error.
    if (!*pointer) return std::nullopt;
    // Only the active generation's path leaves this call.
    return fs::path((*pointer)->active.generation_path);
  }

  std::expected<std::optional<JournalGenerations>, CoreError> read_journal(
      const SelfUpdateLayout& layout, std::uint64_t now_unix) override {
    auto journal = selfupdate::read_journal(layout, now_unix);
    if (!journal) return std::unexpected(journal.error());
    if (!*journal) return std::nullopt;
    // Only the source and target generation paths of the journal are passed on.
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
    // A bare name such as "launcher" has no parent, so it yields none rather than an empty
    // directory.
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
    // An unreadable or malformed receipt leaves the identity empty; validate_installed_generation
    // then reads the receipt again itself and reports that read or parse failure as its own Io
    // error.
    auto receipt = bytes ? codec::from_text<GenerationReceipt>(*bytes)
                         : codec::ReadResult<GenerationReceipt>(GenerationReceipt{});
    const std::string identity = receipt ? receipt->build_identity : std::string();
    // No expected version, so any receipt version is accepted; the version returned is dropped
    // once the check passes.
    auto version = selfupdate::validate_installed_generation(
        generation_path, platform->first, platform->second, std::nullopt, identity);
    if (!version) return std::unexpected(version.error());
    return {};
  }

  std::expected<std::optional<SeededGeneration>, CoreError> seed_first_install(
      const SelfUpdateLayout& layout, const fs::path& executable, std::uint64_t now_unix,
      bool dev_mode) override {
    auto platform = install::current_platform();
    if (!platform) return std::unexpected(platform.error());
    return selfupdate::seed_first_install(layout, platform->first, platform->second, executable,
                                          checker::PollAnchor{checker::PollAnchor::Production{}},
                                          dev_mode, now_unix);
  }
};

}  // namespace

// Returns a new instance on each call; since it holds no state, instances are interchangeable.
std::shared_ptr<BootstrapServices> first_start_services() {
  return std::make_shared<FirstStartServices>();
}

}  // namespace launcher::selfupdate
