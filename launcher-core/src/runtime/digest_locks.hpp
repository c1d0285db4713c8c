// The in-process half of the per-digest serialisation: one mutex per runtime digest, made on first
// use and kept for the life of the table. The table's own mutex is held only for the lookup.
//
// Threads: any thread, several at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace launcher::runtime {

class DigestLockTable {
 public:
  // The digest's mutex; the same one for every later call with that digest.
  std::shared_ptr<std::timed_mutex> lock_for(const std::string& digest);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::timed_mutex>> locks_;
};

}  // namespace launcher::runtime
