// How long a desktop test waits for a sign of a process or window it started (a published daemon,
// an answer, a journal state, a page state, an exit) before it fails.
//
// It bounds a failure, not the time the sign is expected in: the tests wait for the sign itself and
// go on as soon as it shows. A sanitizer-built daemon or window beside a busy loop on every core
// can take a minute to start, so the bound is twice that.
#pragma once

#include <chrono>

namespace launcher::app::testing {

inline constexpr std::chrono::milliseconds sign_limit = std::chrono::minutes(2);

}  // namespace launcher::app::testing
