/*
 * Replaces the C library's fsync in the test binary so that a live FlushRecorder collects the
 * identity of each descriptor flushed. The recorder and the replacement share one function-local
 * record under one mutex: the constructor switches recording on and empties it, take hands the
 * list over and empties it, and the destructor switches recording off.
 */
#include "support/flush_recorder.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <mutex>
#include <utility>

namespace launcher::testing {
namespace {

struct Record {
  std::mutex mutex;
  bool active = false;
  std::vector<files::DirIdentity> flushed;
};

Record& record() {
  static Record r;
  return r;
}

}  // namespace

FlushRecorder::FlushRecorder() {
  const std::lock_guard lock(record().mutex);
  assert(!record().active);
  record().active = true;
  record().flushed.clear();
}

FlushRecorder::~FlushRecorder() {
  const std::lock_guard lock(record().mutex);
  record().active = false;
  record().flushed.clear();
}

std::vector<files::DirIdentity> FlushRecorder::take() {
  const std::lock_guard lock(record().mutex);
  return std::exchange(record().flushed, {});
}

}  // namespace launcher::testing

// Takes the place of the C library's fsync in the test binary.
extern "C" int fsync(int fd) {
  using launcher::testing::record;
  {
    const std::lock_guard lock(record().mutex);
    struct stat status {};
    // A descriptor that fstat cannot describe is left out of the record, but it is still flushed.
    if (record().active && ::fstat(fd, &status) == 0) {
      record().flushed.push_back(launcher::files::DirIdentity::of(status));
    }
  }
  // Goes straight to the system call, because calling fsync here would enter this function again.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
