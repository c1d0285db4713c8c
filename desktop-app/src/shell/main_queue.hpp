// Work handed to the GTK main loop from other threads, run there in the order it was posted.
//
// `post` may be called from any thread; after `close` (main thread, when the loop has ended) work
// is dropped. The work itself runs on the main thread only. Held by shared pointer by every
// thread that posts, so it outlives them.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace launcher::app::shell {

class MainQueue {
 public:
  void post(std::function<void()> work);
  // Drops pending and later work (main thread, when the loop ends).
  void close();

 private:
  static int drain(void* self);

  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool scheduled_ = false;
  bool closed_ = false;
  unsigned source_ = 0;
};

}  // namespace launcher::app::shell
