// The owner's start-up sweeps of what dead launches left behind: instance snapshots and monitor
// files of instances the daemon no longer keeps. They run once, after the surviving instances were
// reconciled and before anything can launch, so they take no lock. Neither fails: an unlistable
// directory or an unreadable entry counts nothing, and nothing is created.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "owner/orphan_sweeps.hpp"

namespace launcher::supervise {

// Hands every entry of "snapshots" that is not a kept id to the snapshot removal; the count of
// entries handed over.
std::size_t sweep_orphan_snapshots(const std::filesystem::path& data_root,
                                   const std::set<std::string>& kept_ids);

// Removes, from "monitors", regular files that carry no instance id and the files of instances
// that are not kept and whose monitor wrote its exit file; the count of files removed. Files of
// an instance whose monitor may still run stay for a later start.
std::size_t sweep_orphan_monitor_files(const std::filesystem::path& data_root,
                                       const std::set<std::string>& kept_ids);

// The two sweeps as the owner server's start calls them.
std::shared_ptr<owner::OrphanSweeps> startup_sweeps();

}  // namespace launcher::supervise
