// Names the calling thread for debuggers and process listings. The system keeps at most 15 bytes
// of a name; a longer one is cut there (never inside a UTF-8 character), not refused.
#pragma once

#include <string_view>

namespace launcher::sync {

void set_current_thread_name(std::string_view name);

}  // namespace launcher::sync
