#include "sync/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace launcher::sync {

void set_current_thread_name(std::string_view name) {
  constexpr std::size_t max_name_bytes = 15;
  std::size_t cut = std::min(name.size(), max_name_bytes);
  // Back off to a character boundary: a continuation byte is 10xxxxxx.
  while (cut < name.size() && cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  const std::string owned(name.substr(0, cut));
#ifdef __APPLE__
  pthread_setname_np(owned.c_str());
#else
  pthread_setname_np(pthread_self(), owned.c_str());
#endif
}

}  // namespace launcher::sync
