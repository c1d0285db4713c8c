// What the two branches of runtime extraction share: forming a member's name, applying the name
// policy as an Io refusal, and writing one file member. Internal to extraction.
//
// Synchronous on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "files/cap_dir.hpp"
#include "runtime/extract.hpp"

namespace launcher::runtime {

// The stored path as text (invalid UTF-8 replaced) with every '\' turned into '/'.
std::string form_member_name(std::string_view stored);

// `validate_member_name`, its refusal carried as Io with the refusal's display text.
std::expected<void, CoreError> admit_member_name(std::string_view name);

// Reads the member's next data bytes into the span: their count, 0 at its end, or the reader's
// failure text.
using MemberDataReader =
    std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;

struct FileMemberWrite {
  const files::CapDir& work;
  const MemberInfo& member;
  std::uint64_t file_index = 0;
  std::uint64_t& running_total;
  // "zip" or "tar", naming the member in a count mismatch.
  std::string_view kind;
  const MemberDataReader& read;
  const SyncHook& sync_hook;
};

// Limits, exclusive creation, a copy of at most the declared size plus one byte (so that a stream
// running past its size is seen without filling the disk), the count check, mode and flush.
std::expected<void, CoreError> write_file_member(const FileMemberWrite& write);

// Creates a directory member's directory durably.
std::expected<void, CoreError> make_member_dir(const files::CapDir& work, std::string_view name);

}  // namespace launcher::runtime
