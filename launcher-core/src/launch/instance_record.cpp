/*
 * Writes an instance record durably by write-then-rename: create the private instances directory,
 * serialize the record, write it to a uniquely named hidden temporary file, flush it, rename it
 * over the final name, then flush the directory. Any failure before the rename leaves the previous
 * record in place. Failures are `Io` errors naming the failed step (write, sync or commit), except
 * the directory creation's own error, which passes through unchanged.
 */
#include "launch/instance_record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "codec/codec.hpp"
#include "crypto/uuid.hpp"
#include "files/io_error.hpp"
#include "files/unique_fd.hpp"
#include "launch/launch_dirs.hpp"
#include "platform/full_flush.hpp"

namespace launcher::launch {
namespace {

constexpr mode_t instance_record_mode = 0600;

CoreError record_step_failed(std::string_view step, std::string_view cause) {
  return CoreError::io(fmt::format("instance record {} failed: {}", step, cause));
}

}  // namespace

std::expected<void, CoreError> write_instance_record(const std::filesystem::path& data_root,
                                                     const owner::InstanceRecord& record) {
  const std::filesystem::path dir = data_root / owner::instances_dir_name;
  if (auto made = create_private_dir(dir); !made) return made;
  const std::string bytes = codec::to_pretty(record);
  auto uuid = crypto::random_uuid();
  if (!uuid) return std::unexpected(record_step_failed("write", uuid.error().message()));
  // A fresh random UUID for each write keeps two concurrent writers for the same instance on
  // separate temporaries; O_EXCL refuses an existing file rather than reusing it.
  const std::filesystem::path temporary =
      dir / fmt::format(".{}.tmp-{}", record.instance_id, *uuid);
  files::UniqueFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, instance_record_mode));
  if (!file.valid()) {
    return std::unexpected(record_step_failed("write", files::IoError::last_os_error().text()));
  }
  std::string_view rest = bytes;
  // write may accept fewer bytes than asked; the loop drops what was written and writes the rest,
  // retrying after EINTR.
  while (!rest.empty()) {
    const ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(record_step_failed("write", files::IoError::last_os_error().text()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename so that the final name never points at a file whose bytes have not
  // reached storage.
  if (auto flushed = platform::full_flush(file.get()); !flushed) {
    return std::unexpected(record_step_failed("sync", flushed.error().text()));
  }
  // Closed before renaming, so the rename publishes an already complete, flushed file.
  file.reset();
  const std::filesystem::path target =
      dir / fmt::format("{}{}", record.instance_id, owner::instance_record_extension);
  // rename replaces an existing record under the same name in one step, so a reader sees either
  // the old record or the new one.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return std::unexpected(record_step_failed("commit", files::IoError::last_os_error().text()));
  }
  // The record is complete either way; a lost directory flush only risks the rename on a crash.
  files::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.valid()) (void)platform::full_flush(dir_fd.get());
  return {};
}

}  // namespace launcher::launch
