/*
 * Implements the size-rotated, age-pruned game log. Each `write_line` creates the directory chain,
 * stats the current file to decide on rotation, prunes expired rotated files, then opens, appends
 * and closes. `rotate` renames the current file to the first free millisecond name. `prune` lists
 * the directory through its descriptor, so each entry is checked and unlinked by name relative to
 * it.
 */
#include "logging/log_sink.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "codec/utf8.hpp"
#include "files/unique_fd.hpp"

namespace launcher::logging {
namespace {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

constexpr mode_t private_dir_mode = 0700;
constexpr mode_t private_file_mode = 0600;
constexpr std::int64_t seconds_per_day = 86'400;

std::unexpected<CoreError> last_error() {
  return std::unexpected(CoreError::from_errno(errno));
}

// Creates `dir` and its missing parents, each 0700 before the file-creation mask.
std::expected<void, CoreError> create_private_dirs(const fs::path& dir) {
  // An existing non-directory fails with EEXIST, and a stat error other than ENOENT is returned as
  // is; recursion climbs until it reaches an existing ancestor or a parent that is empty or equal
  // to itself.
  struct stat status {};
  if (::stat(dir.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return std::unexpected(CoreError::from_errno(EEXIST));
  }
  if (errno != ENOENT) return last_error();
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = create_private_dirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), private_dir_mode) == 0) return {};
  // Another writer may have made it meanwhile.
  if (errno == EEXIST && ::stat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
  return last_error();
}

std::int64_t unix_millis(SystemClock::time_point now) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Times before the epoch clamp to 0, so rotated names never carry a minus sign.
  return millis < 0 ? 0 : millis;
}

bool exists_without_following(const fs::path& path) {
  struct stat status {};
  // True for anything at the path, including a dangling symlink, and also when lstat fails for a
  // reason other than ENOENT, so a name that cannot be checked counts as taken.
  return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

}  // namespace

LogSink::LogSink(fs::path dir, std::string name)
    : LogSink(std::move(dir), std::move(name), [] { return SystemClock::now(); }) {}

LogSink::LogSink(fs::path dir, std::string name, Clock clock)
    : dir_(std::move(dir)), name_(std::move(name)), clock_(std::move(clock)) {}

fs::path LogSink::current_path() const {
  return dir_ / (name_ + ".log");
}

std::expected<void, CoreError> LogSink::write_line(std::string_view line) const {
  if (auto made = create_private_dirs(dir_); !made) return made;
  const fs::path current = current_path();
  const SystemClock::time_point now = clock_();

  struct stat status {};
  // With no current file, nothing is rotated. With max_bytes at 10,485,760, a file of 10,485,700
  // bytes and a 75-byte line give 10,485,776, so the file is rotated first.
  if (::stat(current.c_str(), &status) == 0) {
    const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
    if (size + line.size() + 1 >= max_bytes) {
      if (auto rotated = rotate(current, now); !rotated) return rotated;
    }
  }

  // Runs on every write, after any rotation; its failures are ignored.
  prune(now);

  // The mode applies only when the file is created; O_APPEND puts each write at the file's current
  // end.
  files::UniqueFd fd(
      ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, private_file_mode));
  if (!fd.valid()) return last_error();
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  std::string_view rest = buffer;
  // Loops over partial writes and retries on EINTR, so either the whole line and its newline are
  // written or an error is returned.
  while (!rest.empty()) {
    const ssize_t written = ::write(fd.get(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Two rotations within one millisecond would share a name: the later one takes the next free
// millisecond value, so the earlier rotated file is kept and the name pattern holds.
std::expected<void, CoreError> LogSink::rotate(const fs::path& current,
                                               SystemClock::time_point now) const {
  std::int64_t millis = unix_millis(now);
  fs::path target;
  while (true) {
    target = dir_ / (name_ + "." + std::to_string(millis) + ".log");
    // For example, if {name}.5000.log is taken, the rename goes to {name}.5001.log.
    if (!exists_without_following(target)) break;
    ++millis;
  }
  if (::rename(current.c_str(), target.c_str()) != 0) return last_error();
  return {};
}

void LogSink::prune(SystemClock::time_point now) const {
  files::UniqueFd dir_fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir_fd.get()), ::closedir);
  if (!listing) return;
  const int fd = dir_fd.release();  // the listing owns it now
  const std::string current = name_ + ".log";
  const std::string prefix = name_ + ".";
  constexpr std::string_view suffix = ".log";
  const auto since_epoch = now.time_since_epoch();
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const std::int64_t now_sec = now_seconds.count();
  const std::int64_t now_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - now_seconds).count();
  // 30 days gives 2,592,000 seconds.
  const std::int64_t retention_seconds = std::int64_t{retention_days} * seconds_per_day;
  // Older than the retention age: strictly more than that many seconds before now.
  auto expired = [&](const struct timespec& modified) {
    // For a file modified exactly 2,592,000 s ago, the nanosecond parts decide: it expires only if
    // now's sub-second part is the larger.
    const std::int64_t whole = now_sec - modified.tv_sec;
    return whole > retention_seconds || (whole == retention_seconds && now_nsec > modified.tv_nsec);
  };
  // Names are looked up relative to the listed directory: one lookup per entry, not a path walk.
  while (const struct dirent* entry = ::readdir(listing.get())) {
    const std::string_view file_name = entry->d_name;
    if (file_name == current) continue;
    if (!file_name.starts_with(prefix) || !file_name.ends_with(suffix)) continue;
    // Names that are not valid UTF-8 are left in place.
    if (!codec::is_valid_utf8(file_name)) continue;
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW dates a symlink by its own mtime, and unlinkat removes the link, not its
    // target; a failed stat or unlink just moves on to the next entry.
    if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (expired(status.st_mtim)) (void)::unlinkat(fd, entry->d_name, 0);
  }
}

fs::path log_dir_for_game(const fs::path& root, std::string_view game, std::string_view channel) {
  std::string leaf(game);
  leaf += '-';
  leaf += channel;
  return root / leaf / "logs";
}

}  // namespace launcher::logging
