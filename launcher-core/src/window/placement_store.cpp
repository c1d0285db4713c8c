/*
 * Keeps the window's placement in memory and writes it to disk only when asked. `init` fills the
 * record once, `record` folds each report from the window into it and marks it dirty on a real
 * change, and `flush` writes a dirty record to a sibling file that it then renames over the
 * target. One mutex guards the record in every method, and `flush` holds it through the file
 * write. `load_placement` stands apart: it reads and parses the file, and gives nothing on any
 * failure.
 */
#include "window/placement_store.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "files/io_error.hpp"
#include "files/unique_fd.hpp"

namespace launcher::window {
namespace {

// `write` may take fewer bytes than asked, so this loops, dropping what was written on each pass;
// an interrupted call is retried rather than reported.
std::expected<void, files::IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files::IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, files::IoError> replace_file(const std::filesystem::path& target,
                                                 std::string_view text) {
  // For "window-state.json" the partial file is "window-state.json.partial", in the same
  // directory, so the rename stays within one file system.
  auto partial = target;
  partial.replace_extension(".json.partial");
  // Never written through a link planted in the data root.
  files::UniqueFd fd(
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(files::IoError::from_errno(errno));
  if (auto written = write_all(fd.get(), text); !written) return written;
  // Closes the descriptor before the rename, so every byte has been handed to the file before it
  // takes the target's name.
  fd.reset();
  // The rename replaces the target in one step, so a reader sees the old text or the new one,
  // never a half-written file.
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    return std::unexpected(files::IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

std::optional<Placement> load_placement(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unopenable file gives nothing, the same as an invalid one.
  if (!in) return std::nullopt;
  std::string text;
  try {
    // A read that fails after the open (a directory in the file's place, a failing disk) throws
    // from the stream's buffer whatever the stream's exception mask.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
  return read_placement(text);
}

void PlacementStore::init(std::filesystem::path path, std::optional<Placement> placement) {
  std::lock_guard lock(mutex_);
  // Later calls are ignored, so the first path and placement stay.
  if (saved_) return;
  saved_ = Saved{std::move(path), placement, false};
}

void PlacementStore::record(const WindowLook& look) {
  // A window that is minimised or hidden, or whose state could not be asked, records nothing.
  if (!look.minimised || *look.minimised) return;
  if (!look.visible || !*look.visible) return;
  const bool maximized = look.maximized.value_or(false);
  std::lock_guard lock(mutex_);
  if (!saved_) return;
  auto& current = saved_->placement;
  if (maximized) {
    // Only the flag changes: the numbers keep the geometry to return to.
    if (!current || current->maximized) return;
    // With no earlier placement there is no geometry to return to, so maximizing alone records
    // nothing.
    current->maximized = true;
    saved_->dirty = true;
    return;
  }
  if (!look.geometry) return;
  Placement next = *look.geometry;
  next.maximized = false;
  // The comparison includes the flag. Take current {10, 20, 800, 600, maximized} and a look with
  // the same numbers, unmaximized: they differ, so leaving the maximized state marks the record
  // dirty.
  if (current == next) return;
  current = next;
  saved_->dirty = true;
}

void PlacementStore::flush() {
  std::lock_guard lock(mutex_);
  if (!saved_ || !saved_->dirty) return;
  // The flag is cleared before the write, so a failed write is not retried by the next flush; only
  // a new change sets it again.
  saved_->dirty = false;
  if (!saved_->placement) return;
  if (auto written = replace_file(saved_->path, placement_text(*saved_->placement)); !written) {
    spdlog::warn("could not save the window's position: {}", written.error().text());
  }
}

std::optional<Placement> PlacementStore::placement() const {
  std::lock_guard lock(mutex_);
  if (!saved_) return std::nullopt;
  // The value is returned under the lock, so reading it does not race `record` on another thread.
  return saved_->placement;
}

}  // namespace launcher::window
