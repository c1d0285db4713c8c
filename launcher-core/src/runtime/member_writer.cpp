/*
 * Holds the steps both extraction branches share for every member: turning a stored path into a
 * name, applying the name policy as an Io error, creating directory members and copying one file
 * member to disk. write_file_member runs, in order, check_member_limits, exclusive creation, a
 * bounded copy pulled through the branch's reader callback, a length check and finish_member. A
 * file is therefore finished only when its data matched the declared size.
 */
#include "runtime/member_writer.hpp"

#include <fmt/format.h>

#include <vector>

#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::runtime {
namespace {

// Member data moves through a buffer of this size.
constexpr std::size_t member_copy_buffer = 256 * 1024;

}  // namespace

std::string form_member_name(std::string_view stored) {
  auto name = text::utf8_lossy(stored);
  // Done after the lossy UTF-8 pass, so the name the policy sees separates parts only with '/'.
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

std::expected<void, CoreError> admit_member_name(std::string_view name) {
  auto admitted = validate_member_name(name);
  // The InvalidArgument refusal becomes Io, keeping only its message.
  if (!admitted) return std::unexpected(CoreError::io(admitted.error().message()));
  return {};
}

std::expected<void, CoreError> write_file_member(const FileMemberWrite& write) {
  const auto& member = write.member;
  // Limits come before creation, so a refused member leaves no file behind.
  if (auto admitted = check_member_limits(member, write.file_index, write.running_total);
      !admitted) {
    return admitted;
  }
  auto file = files::create_new_file(write.work, member.name);
  if (!file) {
    // Exclusive creation turns a second member with the same name into a collision error instead
    // of an overwrite.
    if (file.error().kind() == files::IoErrorKind::AlreadyExists) {
      return std::unexpected(
          CoreError::io(fmt::format("archive member collides in staging: {}", member.name)));
    }
    return std::unexpected(
        CoreError::io(fmt::format("staged member create failed: {}", file.error().text())));
  }
  // One byte past the declared size is enough to know the stream is longer.
  const std::uint64_t cap = member.size == UINT64_MAX ? member.size : member.size + 1;
  // Small members, most of a runtime, need no more than their own size.
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(member_copy_buffer, cap)));
  // Example: a declared size of 10 gives a cap of 11 and an 11-byte buffer. A 12-byte stream stops
  // after 11 and fails the length check below.
  std::uint64_t copied = 0;
  while (copied < cap) {
    auto want = std::min<std::uint64_t>(buffer.size(), cap - copied);
    auto n = write.read(std::span(buffer).first(want));
    if (!n) {
      return std::unexpected(
          CoreError::io(fmt::format("staged member write failed: {}", n.error())));
    }
    // A zero read ends the copy, early or on time; the comparison below tells which.
    if (*n == 0) break;
    // Loops over partial writes and retries on EINTR until the whole chunk is on disk.
    for (std::size_t done = 0; done < *n;) {
      auto written = ::write(file->get(), buffer.data() + done, *n - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        return std::unexpected(CoreError::io(
            fmt::format("staged member write failed: {}", files::IoError::last_os_error().text())));
      }
      done += static_cast<std::size_t>(written);
    }
    copied += *n;
  }
  // Catches both a stream shorter than declared and one that ran past its size.
  if (copied != member.size) {
    return std::unexpected(
        CoreError::io(fmt::format("{} member '{}' stream ended at {} of {} bytes", write.kind,
                                  member.name, copied, member.size)));
  }
  return finish_member(file->get(), member.name, member.mode, write.sync_hook);
}

std::expected<void, CoreError> make_member_dir(const files::CapDir& work, std::string_view name) {
  // Any failure to create the directory durably is reported as Io.
  auto made = files::mkdir_all_durable(work, name);
  if (!made) {
    return std::unexpected(
        CoreError::io(fmt::format("staging dir create failed: {}", made.error().text())));
  }
  return {};
}

}  // namespace launcher::runtime
