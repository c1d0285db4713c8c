// What every copy of one runtime store shares. Internal to the store's sources.
#pragma once

#include <memory>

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

}  // namespace launcher::runtime
