/*
 * Hands out one mutex per normalized game directory from a process-wide table guarded by its own
 * mutex. The table holds weak pointers and sweeps expired ones on each call.
 */
#include "news/ingest_lock.hpp"

#include <map>
#include <string>

namespace launcher::news {

namespace {

struct IngestLockTable {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>> locks;
};

IngestLockTable& ingest_lock_table() {
  static IngestLockTable table;
  return table;
}

}  // namespace

std::shared_ptr<std::mutex> ingest_lock_for(const std::filesystem::path& game_dir) {
  auto& table = ingest_lock_table();
  std::lock_guard guard(table.mutex);
  std::erase_if(table.locks, [](const auto& entry) { return entry.second.expired(); });
  // Keys are lexically normal paths, so "a/./b" and "a/b" share a lock.
  auto& slot = table.locks[game_dir.lexically_normal().string()];
  if (auto held = slot.lock()) return held;
  auto fresh = std::make_shared<std::mutex>();
  slot = fresh;
  return fresh;
}

}  // namespace launcher::news
