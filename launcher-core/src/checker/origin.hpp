// The update endpoint: where game manifests are fetched from unless a check names another origin,
// and the test every origin passes before anything is fetched from it (the launcher's own update
// uses the same test).
//
// Pure; any thread.
#pragma once

#include <expected>
#include <string_view>

#include "error.hpp"

namespace launcher::checker {

// The studio's client content host over HTTPS; nothing after the host.
inline constexpr std::string_view default_update_origin = "https://client.ostrel.example";

// An absolute http(s) URL without user name or password; a path, query or port is allowed.
// Otherwise `InvalidArgument` {"check_updates", "update endpoint origin does not parse: {}"},
// {"check_updates", "update endpoint origin scheme must be http(s)"} or {"check_updates",
// "update endpoint origin must not embed credentials"}.
std::expected<void, CoreError> check_origin(std::string_view origin);

}  // namespace launcher::checker
