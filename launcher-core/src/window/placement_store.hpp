// The process's one saved placement (`SAVED`): what the window last looked like, and its writing
// to "window-state.json" through a ".partial" sibling.
//
// Any thread: one lock guards the record and is held while the file is written, so at most one
// writer touches the file at a time. `record` comes from the window's main loop, `flush` from the
// flusher thread, the exit and the hand-over.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "window/placement.hpp"

namespace launcher::window {

// What the window answered when it was asked about itself; a failed question leaves it empty.
struct WindowLook {
  std::optional<bool> minimised;
  std::optional<bool> visible;
  std::optional<bool> maximized;      // a failed question counts as not maximized
  std::optional<Placement> geometry;  // outer position and inner size, `maximized` false
};

// The saved placement in the file at `path`, or nothing when it is missing, unreadable or invalid.
std::optional<Placement> load_placement(const std::filesystem::path& path);

class PlacementStore {
 public:
  // Fills the store once; until then recording and flushing do nothing.
  void init(std::filesystem::path path, std::optional<Placement> placement);

  void record(const WindowLook& look);

  // Writes the placement when it changed since the last write; a failure is logged and not
  // retried before the next change.
  void flush();

  std::optional<Placement> placement() const;

 private:
  struct Saved {
    std::filesystem::path path;
    std::optional<Placement> placement;
    bool dirty = false;
  };
  mutable std::mutex mutex_;
  std::optional<Saved> saved_;
};

}  // namespace launcher::window
