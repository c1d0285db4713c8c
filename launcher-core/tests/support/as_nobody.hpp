// Runs a piece of a test as an unprivileged user: in a forked child that has dropped to the
// account 65534 ("nobody"), so the system's permission checks apply although the tests run as
// root. Descriptors opened before the call stay usable in the child.
#pragma once

#include <functional>
#include <string>

namespace launcher::testing {

inline constexpr unsigned nobody_id = 65534;

// Returns what `body` returned in the child (empty for success), or why the child failed.
std::string run_as_nobody(const std::function<std::string()>& body);

}  // namespace launcher::testing
