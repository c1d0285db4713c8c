// What every copy of one runtime store shares, and the small pieces its steps have in common.
// Internal to the store's sources.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_fs.hpp"
#include "runtime/digest_locks.hpp"
#include "runtime/store.hpp"

namespace launcher::runtime {

struct RuntimeStore::Shared {
  std::shared_ptr<install::InstallFs> fs;
  SmokeHook smoke;
  std::shared_ptr<DigestLockTable> locks;
  EventSink events;    // empty: events are dropped
  SyncHook sync_hook;  // empty: each extracted file is flushed
  RuntimeStoreTimings timings;
};

// The resolution a verified runtime of `request` below `root` gives.
RuntimeResolution resolution_for(const std::filesystem::path& root, const RuntimeRequest& request);

// A copy sorted by name, byte order, keeping the order of equal names.
std::vector<catalog::RuntimeFile> sorted_by_name(std::vector<catalog::RuntimeFile> files);

// "runtime {digest}": the artifact a runtime's VerificationMismatch names.
std::string runtime_artifact(std::string_view digest);

}  // namespace launcher::runtime
