// The opening steps shared by the install store's operations that take a target's lock
// themselves. Any thread.
#pragma once

#include <expected>
#include <mutex>
#include <string_view>

#include "error.hpp"
#include "install/store.hpp"

namespace launcher::install {

// `check_target`, then the target's lock, held by the result. The store's lock table keeps the
// mutex for the store's life.
std::expected<std::unique_lock<std::mutex>, CoreError> lock_checked_target(
    const InstallStore& store, std::string_view game, std::string_view channel);

// The record, loaded with recovery, when it names an active generation; else the load's error or
// `NotFound` {"installed-generation", "{game}/{channel}"}. The caller holds the target's lock.
std::expected<ActivationRecord, CoreError> load_record_with_active(const InstallStore& store,
                                                                   std::string_view game,
                                                                   std::string_view channel);

}  // namespace launcher::install
