// How long a test waits for what should happen before it counts the wait as a failure.
#pragma once

#include <chrono>

namespace launcher::testing {

// A failure bound, not an expected duration: a loaded machine running the sanitizer build never
// reaches it, while a real hang still ends the test well inside the run's time limit.
inline constexpr std::chrono::milliseconds patience = std::chrono::seconds(60);

}  // namespace launcher::testing
