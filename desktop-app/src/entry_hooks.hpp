// What the launcher's entry hands to the daemon roles instead of their building it themselves:
// how the daemon fetches and how long the launcher's own update waits. The shipped executable
// gives the system's values; a test executable gives its own. A plain value.
#pragma once

#include "net/fetch_config.hpp"
#include "selfupdate/handoff_timings.hpp"

namespace launcher::app {

struct EntryHooks {
  net::FetchConfig fetch;              // default: the system's trust and name resolution
  selfupdate::HandoffTimings handoff;  // default: the system's timings
};

}  // namespace launcher::app
