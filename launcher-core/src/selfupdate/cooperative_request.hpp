// The requesting side of the cooperative shutdown: the one line a self-update sends to a bound
// owner, and the reading of its one-line reply. Pure; any thread. Stable: crosses the process
// boundary (the owner's side is owner/cooperative_shutdown.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher::selfupdate {

// {"protocol":"cooperative_shutdown_v1","pid":N,"boot_identity":"..","nonce":".."}, compact,
// without its line feed.
std::string cooperative_request_line(std::uint32_t pid, std::string_view boot_identity,
                                     std::string_view nonce);

// True exactly when the reply (trailing white space allowed) is a JSON object whose "protocol" is
// the text "cooperative_shutdown_v1" and whose "status" is the text "accepted".
bool cooperative_reply_accepted(std::string_view line);

}  // namespace launcher::selfupdate
