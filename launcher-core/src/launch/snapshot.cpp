/*
 * Builds an instance's launch snapshot under `snapshot_dir`. Game artifacts are copied into "gen",
 * and, unless the system java is used, every runtime file is copied into "rt". Each copy is
 * checked against its expected size and SHA-256 as it is written, and the whole tree is then
 * stripped of write bits. `build_snapshot` removes a partial tree on any failure.
 * `remove_snapshot` restores write bits first so that the read-only tree can be deleted.
 */
#include "launch/snapshot.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "crypto/sha256.hpp"
#include "files/io_error.hpp"
#include "files/unique_fd.hpp"
#include "launch/file_digest_stream.hpp"
#include "launch/pinned_java.hpp"

namespace launcher::launch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view snapshot_gen_dir_name = "gen";
constexpr std::string_view snapshot_rt_dir_name = "rt";
constexpr std::string_view runtime_bin_dir_name = "bin";
// Covers the owner, group and other write bits.
constexpr mode_t write_bits = 0222;
constexpr mode_t any_execute_bit = 0111;
// Every copy that needs to execute gets this mode, whatever the source's exact bits were.
constexpr mode_t executable_copy_mode = 0755;
// This mode is still subject to the process umask.
constexpr mode_t new_file_mode = 0666;

std::string last_os_text() {
  return files::IoError::last_os_error().text();
}

std::string os_text_of(const std::error_code& error) {
  return files::IoError::from_errno(error.value()).text();
}

// Example: ("snapshot chmod failed", "Permission denied") gives "snapshot chmod failed: Permission
// denied".
CoreError snapshot_io(std::string_view what, std::string_view cause) {
  return CoreError::io(fmt::format("{}: {}", what, cause));
}

// Example: (12, "ab") gives "size=12/sha256=ab". Expected and found values use the same format, so
// mismatch messages compare like with like.
std::string size_and_digest(std::uint64_t size, std::string_view sha256) {
  return fmt::format("size={}/sha256={}", size, sha256);
}

// Parents that already exist do not count as an error.
std::expected<void, CoreError> make_snapshot_parents(const fs::path& file) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(snapshot_io("snapshot dir create failed", os_text_of(error)));
  return {};
}

// Loops over short writes and retries on EINTR.
std::expected<void, CoreError> write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(snapshot_io("snapshot file write failed", last_os_text()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// O_TRUNC replaces any earlier content, and O_CLOEXEC keeps the descriptor from leaking into
// spawned processes. The error is returned as bare OS text for the callers to wrap.
std::expected<files::UniqueFd, std::string> create_snapshot_file(const fs::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, new_file_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_os_text());
  return files::UniqueFd(fd);
}

std::expected<void, CoreError> make_executable_copy(const fs::path& path) {
  struct stat status {};
  // A failure of either call is reported as a chmod failure.
  if (::stat(path.c_str(), &status) != 0 || ::chmod(path.c_str(), executable_copy_mode) != 0) {
    return std::unexpected(snapshot_io("snapshot chmod failed", last_os_text()));
  }
  return {};
}

// The runtime's java: the pinned file is read once, checked, and exactly those bytes are written.
std::expected<void, CoreError> write_pinned_java(const fs::path& pinned_java,
                                                 const fs::path& destination,
                                                 const catalog::RuntimeFile& entry,
                                                 std::string_view label,
                                                 std::string_view operation_id) {
  // The whole file is read into memory and verified before anything is written, so the destination
  // holds exactly the checked bytes.
  const std::string expected = size_and_digest(entry.size, entry.sha256);
  auto mismatch = [&](std::string found) {
    return CoreError::verification_mismatch(std::string(operation_id), std::string(label), expected,
                                            std::move(found));
  };
  // Read failures are reported as verification mismatches, with an `Io` message nested in the
  // found text.
  auto unreadable = [&](std::string_view cause) {
    return mismatch(fmt::format(
        "unreadable: {}", CoreError::io(fmt::format("java read failed: {}", cause)).message()));
  };
  std::string bytes;
  {
    auto fd = open_for_reading(pinned_java);
    if (!fd) return std::unexpected(unreadable(fd.error().text()));
    auto read =
        stream_digest(fd->get(), [&](std::string_view chunk) -> std::expected<void, CoreError> {
          bytes.append(chunk);
          return {};
        });
    // The sink never fails here, so only the read side can hold the error.
    if (!read) return std::unexpected(unreadable(read.error().read->text()));
    if (read->size != entry.size || read->sha256 != entry.sha256) {
      return std::unexpected(mismatch(size_and_digest(read->size, read->sha256)));
    }
  }
  if (auto made = make_snapshot_parents(destination); !made) return made;
  auto out = create_snapshot_file(destination);
  if (!out) return std::unexpected(snapshot_io("snapshot file write failed", out.error()));
  if (auto written = write_all_to(out->get(), bytes); !written) return written;
  // The descriptor is closed before the mode change.
  out->reset();
  return make_executable_copy(destination);
}

// Walks the tree depth-first with an explicit stack, using lstat so that links are never followed.
// Any link fails the seal outright.
std::expected<void, CoreError> seal_snapshot(const fs::path& root) {
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path path = std::move(stack.back());
    stack.pop_back();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      return std::unexpected(snapshot_io("snapshot chmod failed", last_os_text()));
    }
    if (S_ISLNK(status.st_mode)) return std::unexpected(CoreError::io("symlink in snapshot"));
    // Children are queued before the directory itself loses its write bits; changing their modes
    // afterwards does not depend on write access to the directory.
    if (S_ISDIR(status.st_mode)) {
      std::error_code error;
      fs::directory_iterator it(path, error);
      if (error) return std::unexpected(snapshot_io("snapshot chmod failed", os_text_of(error)));
      for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        stack.push_back(it->path());
      }
    }
    // Only entries with a write bit are changed. The 07777 mask keeps the permission and special
    // bits, so 0755 becomes 0555 and 0644 becomes 0444.
    if ((status.st_mode & write_bits) != 0 &&
        ::chmod(path.c_str(), status.st_mode & 07777 & ~write_bits) != 0) {
      return std::unexpected(snapshot_io("snapshot chmod failed", last_os_text()));
    }
  }
  return {};
}

std::expected<LaunchSnapshot, CoreError> build_snapshot_inner(
    const fs::path& root, const VerifiedLaunchBundle& bundle, const fs::path& generation_dir,
    const fs::path& java, bool system_java, const fs::path& pinned_java,
    std::string_view operation_id) {
  const fs::path gen = root / snapshot_gen_dir_name;
  // Artifacts keep their names under "gen".
  for (const auto& artifact : bundle.artifacts) {
    auto copied = copy_verified_file(generation_dir / artifact.name, gen / artifact.name,
                                     artifact.size, artifact.sha256, artifact.name, operation_id);
    if (!copied) return std::unexpected(std::move(copied.error()));
  }
  fs::path launch_java = java;
  // With the system java, the given path is launched as is and nothing goes under "rt".
  if (!system_java) {
    const fs::path bin = java.parent_path();
    // The java must sit in a directory named "bin" that has a real parent. For example,
    // /r/17/bin/java gives a runtime root of /r/17.
    if (bin.filename() != runtime_bin_dir_name || !bin.has_parent_path() ||
        bin.parent_path() == bin) {
      return std::unexpected(CoreError::io("runtime java is not under a runtime entry bin dir"));
    }
    const fs::path runtime_root = bin.parent_path();
    // The inventory must list the java, so the binary that will run is one of the verified files.
    bool names_java = false;
    for (const auto& file : bundle.runtime.files) names_java |= file.name == runtime_java_name;
    if (!names_java) {
      return std::unexpected(
          CoreError::io(fmt::format("runtime inventory names no '{}'; cannot bind the executed "
                                    "binary",
                                    runtime_java_name)));
    }
    const fs::path rt = root / snapshot_rt_dir_name;
    for (const auto& file : bundle.runtime.files) {
      const std::string label = fmt::format("runtime:{}", file.name);
      // The java entry comes from `pinned_java` rather than from the runtime root; every other
      // file is copied from the root.
      auto copied = file.name == runtime_java_name
                        ? write_pinned_java(pinned_java, rt / file.name, file, label, operation_id)
                        : copy_verified_file(runtime_root / file.name, rt / file.name, file.size,
                                             file.sha256, label, operation_id);
      if (!copied) return std::unexpected(std::move(copied.error()));
    }
    launch_java = rt / runtime_java_name;
  }
  // Sealing happens only after every copy succeeds, since a sealed tree cannot be written to.
  if (auto sealed = seal_snapshot(root); !sealed) return std::unexpected(std::move(sealed.error()));
  return LaunchSnapshot{gen, std::move(launch_java)};
}

}  // namespace

// Example: data root /d and instance "abc" give /d/{snapshots_dir_name}/abc.
fs::path snapshot_dir(const fs::path& data_root, std::string_view instance_id) {
  return data_root / snapshots_dir_name / instance_id;
}

std::expected<LaunchSnapshot, CoreError> build_snapshot(
    const fs::path& data_root, const VerifiedLaunchBundle& bundle, const fs::path& generation_dir,
    const fs::path& java, bool system_java, const fs::path& pinned_java,
    std::string_view instance_id, std::string_view operation_id) {
  // On any failure, including a failed seal, the partial tree is removed before the error is
  // returned.
  auto built = build_snapshot_inner(snapshot_dir(data_root, instance_id), bundle, generation_dir,
                                    java, system_java, pinned_java, operation_id);
  if (!built) remove_snapshot(data_root, instance_id);
  return built;
}

std::expected<void, CoreError> copy_verified_file(const fs::path& source,
                                                  const fs::path& destination, std::uint64_t size,
                                                  std::string_view sha256, std::string_view label,
                                                  std::string_view operation_id) {
  const std::string expected = size_and_digest(size, sha256);
  auto mismatch = [&](std::string found) {
    return CoreError::verification_mismatch(std::string(operation_id), std::string(label), expected,
                                            std::move(found));
  };
  if (auto made = make_snapshot_parents(destination); !made) return made;
  auto in = open_for_reading(source);
  // An unreadable source is reported as a verification mismatch, while a failure to create the
  // destination is reported as `Io`.
  if (!in) return std::unexpected(mismatch(fmt::format("unreadable: {}", in.error().text())));
  auto out = create_snapshot_file(destination);
  if (!out) return std::unexpected(snapshot_io("snapshot file create failed", out.error()));
  // The digest covers exactly the bytes written: a source changing under the copy cannot leave
  // unchecked bytes behind.
  auto copied = stream_digest(
      in->get(), [&](std::string_view chunk) { return write_all_to(out->get(), chunk); });
  // The output is closed before any removal or mode change.
  out->reset();
  if (!copied) {
    std::error_code ignored;
    fs::remove(destination, ignored);
    // A sink error is a write failure and is returned as it is; a read error becomes a mismatch.
    // In both cases the partial destination has already been deleted.
    if (copied.error().sink) return std::unexpected(std::move(*copied.error().sink));
    return std::unexpected(mismatch(fmt::format("unreadable: {}", copied.error().read->text())));
  }
  // A wrong size or digest also deletes the written file.
  if (copied->size != size || copied->sha256 != sha256) {
    std::error_code ignored;
    fs::remove(destination, ignored);
    return std::unexpected(mismatch(size_and_digest(copied->size, copied->sha256)));
  }
  struct stat status {};
  // Uses the source's execute bits: if any of the three is set, the copy gets 0755. If lstat
  // fails, the copy is left without an execute bit.
  if (::lstat(source.c_str(), &status) == 0 && (status.st_mode & any_execute_bit) != 0) {
    return make_executable_copy(destination);
  }
  return {};
}

// Does nothing when the root is absent. Otherwise it gives every non-link entry its write bits
// back, parents before children, so that `remove_all` is not blocked by read-only directories. All
// errors are ignored.
void remove_snapshot(const fs::path& data_root, std::string_view instance_id) {
  const fs::path root = snapshot_dir(data_root, instance_id);
  struct stat status {};
  if (::stat(root.c_str(), &status) != 0) return;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path path = std::move(stack.back());
    stack.pop_back();
    // Entries that cannot be read, and links, are skipped; `remove_all` still removes a link
    // itself without touching its target.
    if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) continue;
    if ((status.st_mode & write_bits) == 0) {
      ::chmod(path.c_str(), (status.st_mode & 07777) | write_bits);
    }
    if (S_ISDIR(status.st_mode)) {
      std::error_code error;
      fs::directory_iterator it(path, error);
      for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        stack.push_back(it->path());
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace launcher::launch
