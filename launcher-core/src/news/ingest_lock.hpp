// The per-game ingest lock: one process-wide table of mutexes keyed by a game's cache directory.
// An ingest holds its game's lock from reading the replay mark to writing it, so two ingests of
// one game run one after the other and the later sees the earlier's mark; the timestamp clamp
// only tries it, and skips its save while an ingest runs. Games never wait for each other.
//
// Any thread. Entries live while someone holds their mutex and are dropped after.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace launcher::news {

// The same mutex for the same directory while any caller still holds the pointer.
std::shared_ptr<std::mutex> ingest_lock_for(const std::filesystem::path& game_dir);

}  // namespace launcher::news
