// Observes which files the code under test flushes to stable storage, in order.
//
// The test binary provides its own fsync, which forwards to the system call and, while a recorder
// is alive, notes the identity of each flushed descriptor. One recorder at a time.
#pragma once

#include <vector>

#include "files/dir_identity.hpp"

namespace launcher::testing {

class FlushRecorder {
 public:
  FlushRecorder();
  ~FlushRecorder();
  FlushRecorder(const FlushRecorder&) = delete;
  FlushRecorder& operator=(const FlushRecorder&) = delete;

  // The identities flushed since the recorder started, oldest first; clears the record.
  std::vector<files::DirIdentity> take();
};

}  // namespace launcher::testing
