// The fair choice between two sources that are ready at the same moment, so that a loop waiting
// on several never lets one starve the others. Any thread.
#pragma once

#include <random>

namespace launcher::sync {

// True or false with equal odds.
inline bool coin_flip() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}

}  // namespace launcher::sync
