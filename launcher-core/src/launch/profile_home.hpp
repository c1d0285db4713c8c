// Profile ids and the read-only admission of a profile's home that a surviving game instance
// keeps using after a daemon restart.
//
// A profile's files live in "profiles/{game}/{profile}" under the data root. Two ids that differ
// only in letter case must never share a directory, and no link may alias a profile's home to
// somewhere else. Nothing here creates, changes or removes anything. Stateless; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace launcher::launch {

inline constexpr std::size_t profile_id_max_bytes = 64;

// The id unchanged when it has 1 to 64 bytes, begins with a lowercase ASCII letter or a digit and
// continues with those, '_' or '-'; else `InvalidArgument` {"launch", "profile id {reason}:
// {quoted id}"}.
std::expected<std::string, CoreError> canonical_profile_id(std::string_view id);

// Whether the path exists, not following a final link. A link is `Conflict` "{label} home {path}
// is a symlink or junction; refusing aliased mutable home"; another failure than "not found" is
// `Io` "{label} home metadata failed for {path}: {os text}".
std::expected<bool, CoreError> check_no_link_root(const std::filesystem::path& path,
                                                  std::string_view label);

// The canonical form of `path` must end in `name`, byte for byte. `Io` "profile home canonicalize
// failed for {path}: {os text}"; `Conflict` "profile home {path} resolves to a
// filesystem-equivalent name; refusing case-insensitive collision".
std::expected<void, CoreError> check_canonical_name(const std::filesystem::path& path,
                                                    std::string_view name);

// Whether a surviving instance may keep using "profiles/{game}/{profile}": the id is canonical
// (else `Conflict` "recovered profile id inadmissible: {refusal}"), no link stands at the
// profiles, game or profile directory, and an existing profile directory opens as a directory
// without following links (else `Conflict` "recovered profile home {path} failed no-follow open:
// {os text}") under its canonical name. A missing profile directory is admissible.
std::expected<void, CoreError> profile_home_admissible(const std::filesystem::path& data_root,
                                                       std::string_view game,
                                                       std::string_view profile);

}  // namespace launcher::launch
