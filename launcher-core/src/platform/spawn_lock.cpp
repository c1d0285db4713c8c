/*
 * Returns one function-local static mutex, built on the first call and shared by every caller.
 */
#include "platform/spawn_lock.hpp"

namespace launcher::platform {

std::mutex& spawn_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace launcher::platform
