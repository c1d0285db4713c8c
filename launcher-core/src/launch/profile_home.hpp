// Profile ids and profile homes. A player may run several copies of one game side by side, each
// under its own profile; a profile's files live in "profiles/{game}/{profile}" under the data
// root, and the client is started with its isolated "home" inside it. Two ids that differ only in
// letter case must never share a directory, and no link on "profiles", the game's or the
// profile's directory may alias a home to somewhere else.
//
// Blocking file work; any thread; no locks (a launch holds the profile's writer lease around
// `admit_profile_home`; `profile_home_admissible` runs at start-up before launches are accepted).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace launcher::launch {

inline constexpr std::size_t profile_id_max_bytes = 64;
inline constexpr std::string_view profiles_dir_name = "profiles";

// The id unchanged when it has 1 to 64 bytes, begins with a lowercase ASCII letter or a digit and
// continues with those, '_' or '-'; else `InvalidArgument` {"launch", "profile id {reason}:
// {quoted id}"}.
std::expected<std::string, CoreError> canonical_profile_id(std::string_view id);

// The canonical form of `path` must end in `name`, byte for byte. `Io` "profile home canonicalize
// failed for {path}: {os text}"; `Conflict` "profile home {path} resolves to a
// filesystem-equivalent name; refusing case-insensitive collision".
std::expected<void, CoreError> check_canonical_name(const std::filesystem::path& path,
                                                    std::string_view name);

struct ProfileHome {
  std::filesystem::path home;             // profiles/{game}/{profile}/home, 0700
  std::filesystem::path client_data_dir;  // home/{data dir}, 0700
  std::filesystem::path session_file;     // home/"supervisor.session", not created
};

// Creates and admits the isolated home of a profile whose id is canonical: no link on the way
// (before and after creating the profile directory), the profile directory opens as a directory
// without following links (else `Conflict` "profile home {path} failed no-follow open: {}") under
// its canonical name, then home and the client's data directory are made private. A failure
// leaves what was created.
std::expected<ProfileHome, CoreError> admit_profile_home(const std::filesystem::path& data_root,
                                                         std::string_view game,
                                                         std::string_view profile,
                                                         std::string_view data_dir);

// Whether a surviving instance may keep using "profiles/{game}/{profile}": the id is canonical
// (else `Conflict` "recovered profile id inadmissible: {refusal}"), the same link checks, and an
// existing profile directory opens without following links (else `Conflict` "recovered profile
// home {path} failed no-follow open: {}") under its canonical name. A missing profile directory
// is admissible. Creates, changes and removes nothing.
std::expected<void, CoreError> profile_home_admissible(const std::filesystem::path& data_root,
                                                       std::string_view game,
                                                       std::string_view profile);

}  // namespace launcher::launch
