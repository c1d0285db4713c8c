// The install store: the per game and channel install state under one install root.
//
// A cheap handle: copies share the same internal tables, among them the store-wide commit mutex,
// which an install holds from its final cancel check until its commit (and its outcome hook) has
// ended, and which a cancellation takes so that it sees either no commit or the whole commit.
// Any thread.
//
// Only what the game list, the snapshot and the cancellation read is here so far: the commit
// mutex and the installed state of a target that has no activation record yet. Reading an
// activation record belongs to the install records engine, which is not part of this build; a
// target that has one answers `NotImplemented`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace launcher::install {

// One committed generation as the installed state reports it.
struct InstalledGeneration {
  std::optional<std::uint64_t> release_sequence;  // absent when its manifest is not cached
  std::string digest;
  std::uint64_t generation = 0;

  friend bool operator==(const InstalledGeneration&, const InstalledGeneration&) = default;
};

struct InstalledState {
  std::optional<InstalledGeneration> active;
  std::optional<InstalledGeneration> previous_good;

  friend bool operator==(const InstalledState&, const InstalledState&) = default;
};

inline constexpr std::string_view activation_file_name = "activation.json";
inline constexpr std::string_view activation_journal_file_name = "activation.journal.json";

class InstallStore {
 public:
  explicit InstallStore(std::filesystem::path root);

  const std::filesystem::path& root() const { return shared_->root; }

  // The store-wide commit mutex shared by every copy of this store.
  std::mutex& commit_mutex() const { return shared_->commit_mutex; }

  // Both entries absent for a target without an activation record. `InvalidArgument`
  // {"install_update", "{game|channel} is not a safe id"} for an unsafe target.
  std::expected<InstalledState, CoreError> installed_state(std::string_view game,
                                                           std::string_view channel) const;

 private:
  struct Shared {
    std::filesystem::path root;
    std::mutex commit_mutex;
  };
  std::shared_ptr<Shared> shared_;
};

// The target check of every install store operation: both parts safe ids, the game first.
std::expected<void, CoreError> check_target(std::string_view game, std::string_view channel);

}  // namespace launcher::install
