// The one process-wide lock that serializes pipe creation and every child spawn, so that no child
// is forked while another spawn holds descriptors that are not yet close-on-exec.
#pragma once

#include <mutex>

namespace launcher::platform {

std::mutex& spawn_lock();

}  // namespace launcher::platform
