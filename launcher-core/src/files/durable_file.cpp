/*
 * Writes documents durably on plain paths. `stage_temporary` creates a uniquely named sibling,
 * writes it fully and flushes it; `replace_with` renames it over the target; `flush_directory`
 * flushes the holding directory. `write_durably` runs the three in that order. Each failure
 * becomes a CoreError built from errno.
 */
#include "files/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "crypto/uuid.hpp"
#include "files/unique_fd.hpp"
#include "platform/full_flush.hpp"

namespace launcher::files {
namespace {

namespace fs = std::filesystem;

// Reads errno at once, so it must be called before any other call that could change errno.
std::unexpected<CoreError> last_error() {
  return std::unexpected(CoreError::from_errno(errno));
}

// Loops over short writes and retries writes interrupted by a signal.
std::expected<void, CoreError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::expected<fs::path, CoreError> stage_temporary(const fs::path& dir, std::string_view name,
                                                   std::string_view bytes, mode_t mode) {
  auto uuid = crypto::random_uuid();
  if (!uuid) return std::unexpected(uuid.error());
  fs::path temporary = dir / (std::string(name) + "." + *uuid);
  // A fresh name only: never write through something already standing there, a link included.
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return last_error();
  auto written = write_all(fd.get(), bytes);
  if (written) {
    if (auto flushed = platform::full_flush(fd.get()); !flushed) {
      written = std::unexpected(flushed.error().to_core_error());
    }
  }
  // The descriptor is closed on both outcomes, before the temporary is removed or its path
  // returned.
  fd.reset();
  if (!written) {
    (void)::unlink(temporary.c_str());
    return std::unexpected(written.error());
  }
  return temporary;
}

std::expected<void, CoreError> replace_with(const fs::path& temporary, const fs::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) == 0) return {};
  // errno is captured before unlink can overwrite it.
  auto failure = last_error();
  (void)::unlink(temporary.c_str());
  return failure;
}

std::expected<void, CoreError> flush_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  if (auto flushed = platform::full_flush(fd.get()); !flushed) {
    return std::unexpected(flushed.error().to_core_error());
  }
  return {};
}

std::expected<void, CoreError> write_durably(const fs::path& target, std::string_view bytes,
                                             mode_t mode) {
  fs::path dir = target.parent_path();
  // A bare name such as "a.json" has an empty parent; "." makes the staging and the flush use the
  // current directory.
  if (dir.empty()) dir = ".";
  // For "/cfg/a.json" the temporary is "/cfg/a.json.tmp.{uuid}".
  auto temporary = stage_temporary(dir, target.filename().native() + ".tmp", bytes, mode);
  if (!temporary) return std::unexpected(temporary.error());
  if (auto replaced = replace_with(*temporary, target); !replaced) return replaced;
  // Flushing after the rename makes the rename itself survive a crash.
  return flush_directory(dir);
}

}  // namespace launcher::files
