// The profile id of a launch: the name of the player's profile home, so it must be safe as one
// directory name. A pure function; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error.hpp"

namespace launcher::supervise {

inline constexpr std::size_t profile_id_max_len = 64;

// A copy of `profile` when it is 1 to 64 bytes, starts with a lower-case ASCII letter or digit
// and otherwise holds only those, '_' and '-'; else `InvalidArgument` {"launch", "profile id
// {reason}: {profile quoted with escapes}"}.
std::expected<std::string, CoreError> canonical_profile_id(std::string_view profile);

}  // namespace launcher::supervise
