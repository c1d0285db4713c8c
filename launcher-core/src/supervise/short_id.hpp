// Short forms of ids and digests for thread names and log lines. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace launcher::supervise {

// The first 8 characters (Unicode scalar values) of `id`; the whole id when it is shorter. For an
// instance id ("inst-" and a UUID) that is "inst-" and three hexadecimal digits.
std::string short_id(std::string_view id);

// The first 12 characters of a digest or other text; the whole text when it is shorter.
std::string short_digest(std::string_view text);

}  // namespace launcher::supervise
