// Test bytes that differ from one offset to the next and from one salt to another, so a byte
// read from the wrong place or the wrong buffer shows.
#pragma once

#include <cstddef>
#include <string>

namespace launcher::testing {

inline std::string patterned(std::size_t size, char salt) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + salt) >> 3);
  return bytes;
}

}  // namespace launcher::testing
