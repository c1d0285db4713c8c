// SIGTERM and SIGINT blocked before any shared library's load-time constructor runs.
//
// The daemon roles take termination requests synchronously (owner/termination.hpp), which needs
// the two signals blocked in every thread. A shared library may start a thread from its load-time
// constructor, before main (the window libraries do; only the window module loads them now, after
// the window role has restored its mask); a thread that leaves the signals unblocked takes a
// request with its default action and ends a daemon without its shutdown. The block therefore
// comes from the executable's pre-initialisation array, which runs before every shared object's
// constructors, so that every thread inherits it. Linking the entry that calls
// `restore_start_signal_mask` brings it into an executable.
#pragma once

namespace launcher::app {

// Gives the calling thread back the signal mask the process was started with. The window and
// monitor roles call it before they start a thread of their own: a termination request ends them
// with its default action.
void restore_start_signal_mask();

}  // namespace launcher::app
