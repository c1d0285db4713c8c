// What the owner daemon's election and bootstrap decision ask of the self-update: the pre-election
// observer, the start-up recovery, the generation pointer, the self-update journal's generations,
// the generations' entry points and checks, and the first-install seed.
//
// An interface, so that the election and the decision can be driven by the real self-update or
// by a stand-in. The calls may block their thread for as long as the self-update's windows last;
// they are made from the starting thread before any server exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "owner/lock.hpp"
#include "selfupdate/first_install_seed.hpp"
#include "selfupdate/handoff_timings.hpp"
#include "selfupdate/layout.hpp"
#include "selfupdate/pre_election.hpp"
#include "selfupdate/recovery.hpp"

namespace launcher::selfupdate {

// The generations a self-update journal names.
struct JournalGenerations {
  std::filesystem::path source;
  std::filesystem::path target;
};

class BootstrapServices {
 public:
  virtual ~BootstrapServices() = default;

  virtual std::expected<PreElectionVerdict, CoreError> observe_pre_election(
      const SelfUpdateLayout& layout, const HandoffTimings& timings) = 0;
  // Whether this process is the upgrade child that the self-update journal binds.
  virtual bool self_matches_binding(const std::filesystem::path& data_root) = 0;
  // May release `held` (a restart child must take it), as the outcome says.
  virtual std::expected<RecoveryOutcome, CoreError> recover(const SelfUpdateLayout& layout,
                                                            owner::OwnerLock& held,
                                                            const HandoffTimings& timings) = 0;
  // The active generation directory of the generation pointer; none without a pointer.
  virtual std::expected<std::optional<std::filesystem::path>, CoreError> read_pointer(
      const SelfUpdateLayout& layout) = 0;
  // None without a journal.
  virtual std::expected<std::optional<JournalGenerations>, CoreError> read_journal(
      const SelfUpdateLayout& layout, std::uint64_t now_unix) = 0;
  // The entry executable of a generation directory, for the running platform.
  virtual std::expected<std::filesystem::path, CoreError> generation_entry_point(
      const std::filesystem::path& generation) = 0;
  // The generation directory an executable belongs to; none when it belongs to none.
  virtual std::optional<std::filesystem::path> own_generation_dir(
      const std::filesystem::path& executable) = 0;
  virtual std::expected<void, CoreError> validate_installed_generation(
      const std::string& generation_path) = 0;
  // None: no seeding, this process serves.
  virtual std::expected<std::optional<SeededGeneration>, CoreError> seed_first_install(
      const SelfUpdateLayout& layout, const std::filesystem::path& executable,
      std::uint64_t now_unix, bool dev_mode) = 0;
};

}  // namespace launcher::selfupdate
