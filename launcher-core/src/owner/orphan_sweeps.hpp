// The start-up sweeps of files that no instance needs any more (instance snapshots and monitor
// files), and the instance ids that they must keep.
//
// The sweeps belong to the instance supervision; the server's start reaches them through
// `OrphanSweeps`. A server given none sweeps with `no_orphan_sweeps`, which removes nothing.
// Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace launcher::owner {

class OwnerState;

class OrphanSweeps {
 public:
  virtual ~OrphanSweeps() = default;
  // Each gives the number of files removed; neither fails.
  virtual std::size_t sweep_orphan_snapshots(const std::filesystem::path& data_root,
                                             const std::set<std::string>& protected_ids) = 0;
  virtual std::size_t sweep_orphan_monitor_files(const std::filesystem::path& data_root,
                                                 const std::set<std::string>& protected_ids) = 0;
};

// Sweeps that remove nothing and answer 0.
std::shared_ptr<OrphanSweeps> no_orphan_sweeps();

// The ids of every instance record in the state, of every instance that reserves a profile, a
// version or a runtime, and the stems of the "*.json" files (with UTF-8 names) in
// "instances/quarantine"; a directory or entry that cannot be read adds nothing.
std::set<std::string> protected_sweep_ids(const OwnerState& state,
                                          const std::filesystem::path& data_root);

}  // namespace launcher::owner
