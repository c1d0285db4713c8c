// The daemon's launch and supervision service: one per data directory, shared by the command
// service's instance commands.
//
// What is here answers for the instances the owner state records: listing them with a liveness
// check and focusing one. Launching, readiness, stopping and the watchers of instances adopted
// from a previous daemon belong to the launch and instance-monitor engines, which are not part of
// this build: `watch_adopted` starts no watcher and says so in the log.
//
// Any thread; the owner state's lock is taken inside, so callers must not hold it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "api/instances.hpp"
#include "error.hpp"
#include "install/store.hpp"
#include "owner/state.hpp"

namespace launcher::supervise {

struct SupervisionTimings {
  std::chrono::nanoseconds readiness_deadline = std::chrono::seconds(30);
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(5);
};

class Supervision {
 public:
  Supervision(std::filesystem::path data_dir, owner::SharedOwnerState state, bool dev_mode);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  bool dev_mode() const { return dev_mode_; }
  const SupervisionTimings& timings() const { return timings_; }

  // Written by the command service right after creation.
  void set_stable_run_window(std::optional<std::chrono::nanoseconds> window);
  void set_client_home(std::optional<std::filesystem::path> home);
  std::optional<std::chrono::nanoseconds> stable_run_window() const;
  std::optional<std::filesystem::path> client_home() const;

  // Attaches the install store, replacing any earlier one.
  void set_install_store(install::InstallStore store);
  std::optional<install::InstallStore> install_store() const;

  // Once per supervision: the instances a previous owner left whose processes still live.
  // `Io` "owner state not configured" without an owner state.
  std::expected<void, CoreError> watch_adopted();

  // `focused` false for an instance the owner state records; else `NotFound` {"instance", id}.
  std::expected<api::FocusInstanceResponse, CoreError> focus(const std::string& instance_id);

  // The owner's instance records of `game` (of every game when absent), sorted by instance id
  // byte-wise; a "starting" or "running" record whose process no longer carries its recorded
  // identity is reported as "unknown".
  std::expected<api::ListInstancesResponse, CoreError> list(const std::optional<std::string>& game);

 private:
  std::filesystem::path data_dir_;
  owner::SharedOwnerState state_;
  bool dev_mode_;
  SupervisionTimings timings_;
  mutable std::mutex mutex_;  // guards the fields below
  std::optional<install::InstallStore> install_store_;
  std::optional<std::chrono::nanoseconds> stable_run_window_;
  std::optional<std::filesystem::path> client_home_;
};

// Whether a record's process still is the one it recorded (false when the record lacks its
// identity or the process is gone).
bool record_process_matches(const owner::InstanceRecord& record);

}  // namespace launcher::supervise
