// Owner state and lock as the owner-side tests set them up.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "owner/lock.hpp"
#include "owner/state.hpp"

namespace launcher::testing {

inline owner::OwnerState fresh_state() {
  auto state = owner::OwnerState::create();
  EXPECT_TRUE(state);
  return std::move(*state);
}

inline owner::SharedOwnerState fresh_shared_state() {
  return std::make_shared<owner::LockedOwnerState>(fresh_state());
}

// The events in the state's ring, oldest first.
inline std::vector<api::CoreEvent> events_of(const owner::SharedOwnerState& state) {
  std::lock_guard lock(state->mutex);
  std::vector<api::CoreEvent> out;
  for (const auto& e : state->state.events.ring()) out.push_back(e.event);
  return out;
}

// Whether another process could take the owner lock of `root` now.
inline bool lock_is_free(const std::filesystem::path& root) {
  auto probe = owner::OwnerLock::try_acquire(root);
  return probe && probe->has_value();
}

}  // namespace launcher::testing
