// The window's fixed identity and the security policy of its page.
//
// Constants; any thread.
#pragma once

#include <string_view>

namespace launcher::app::shell {

inline constexpr std::string_view product_name = "Ostrel Games Launcher";

// Served with every HTML file of the page; index.html carries the same policy without
// `frame-ancestors`, which a meta element cannot carry.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: asset:; "
    "connect-src ipc:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Images load through "asset:" only from the news image cache of this directory below the
// per-user data directory (the default data root).
inline constexpr std::string_view image_scope_dir = "ostrel-games-launcher";

}  // namespace launcher::app::shell
