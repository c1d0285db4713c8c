/*
 * Prefers a non-empty HOME; otherwise looks up the real user id's account entry, and returns none
 * when that lookup fails or gives no home.
 */
#include "platform/home_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace launcher::platform {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  constexpr std::size_t initial_buffer = 1024;
  constexpr std::size_t largest_buffer = 1 << 20;
  std::vector<char> buffer(initial_buffer);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // On ERANGE the buffer doubles from 1024 bytes up to 1 MiB; an ERANGE at 1 MiB ends in none.
    if (rc == ERANGE && buffer.size() < largest_buffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace launcher::platform
