// Withdrawing a daemon's discovery file when it stops: at most once per server (one atomic
// exchange decides among the shutdown paths), and only while "owner-ipc.json" is still this
// daemon's own, naming its auth token and process id. A daemon that was fenced may stop after a
// newer daemon has published; removing whatever file stood there would hide the newer daemon from
// every client. Any thread.
#pragma once

#include <atomic>
#include <filesystem>

#include "owner/discovery.hpp"

namespace launcher::owner {

// Failures are ignored: a file that is missing, unreadable, unparsable or another daemon's stays
// as it is.
void withdraw_discovery_if_ours(std::atomic<bool>& unpublished,
                                const std::filesystem::path& data_root, const IpcInfo& ours);

}  // namespace launcher::owner
