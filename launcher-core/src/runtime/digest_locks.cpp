/*
 * Finds or lazily makes the digest's mutex under the table lock, so concurrent first calls share
 * the same one.
 */
#include "runtime/digest_locks.hpp"

namespace launcher::runtime {

std::shared_ptr<std::timed_mutex> DigestLockTable::lock_for(const std::string& digest) {
  const std::lock_guard guard(mutex_);
  auto& entry = locks_[digest];
  if (!entry) entry = std::make_shared<std::timed_mutex>();
  return entry;
}

}  // namespace launcher::runtime
