// A duration written short: a number followed by the largest of the units s, ms, µs and ns in
// which it is at least 1, with a decimal fraction only when needed (5s, 500ms, 1.5s, 0ns).
// Pure; any thread.
#pragma once

#include <chrono>
#include <string>

namespace launcher::text {

std::string short_duration(std::chrono::nanoseconds duration);

}  // namespace launcher::text
