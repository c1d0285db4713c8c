// Unpacking a downloaded runtime archive (gzip-compressed tar or ZIP) into the acquisition's held
// work directory, beside the archive file "archive.bin" it came as.
//
// Only plain files and directories are written; every member whose name or kind is unsafe is
// refused, the number and declared sizes of the files are bounded, and every file gets its mode and
// is flushed before the next member is read. On a failure everything written so far stays: the
// caller removes the whole work directory.
//
// Threads: synchronous on the calling thread; no lock, no shared state besides the cancel flag,
// which is read once per member.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "files/cap_dir.hpp"
#include "files/io_error.hpp"

namespace launcher::runtime {

// The name of the downloaded archive in an acquisition's work directory.
inline constexpr std::string_view staged_archive_name = "archive.bin";

// Called in place of flushing each extracted file when set (benchmarks); the shipped stores leave
// it empty, so every file is flushed.
using SyncHook = std::function<files::IoResult<void>()>;

struct MemberInfo {
  std::string name;        // relative, '/'-separated, after the name rules
  std::uint64_t size = 0;  // declared (uncompressed) size of the data
  std::uint32_t mode = 0;  // Unix mode bits recorded by the archive, 0 when none
};

// Unpacks "archive.bin" of `work`, choosing the kind by its first bytes (0x1F 0x8B: gzip-tar; "PK"
// 0x03 0x04: ZIP). `operation_id` names a `Cancelled` error; `cancel` is polled once per member.
std::expected<void, CoreError> extract_archive(const files::CapDir& work,
                                               std::string_view operation_id,
                                               const std::atomic<bool>& cancel,
                                               const SyncHook& sync_hook);

// The ZIP branch of `extract_archive`, from the start of "archive.bin".
std::expected<void, CoreError> extract_zip(const files::CapDir& work, std::string_view operation_id,
                                           const std::atomic<bool>& cancel,
                                           const SyncHook& sync_hook);

// The runtime file-name policy: InvalidArgument {"resolve_runtime", "archive member rejected: {}"}
// holding the catalog's refusal.
std::expected<void, CoreError> validate_member_name(std::string_view name);

// The count and size limits of one more file member, in this order: the file index (members
// written so far) above 9,999, the declared size above 1 GiB, the running total overflowing, the
// new running total (stored in `running_total`) above 4 GiB. Each an InvalidArgument with the
// command "resolve_runtime".
std::expected<void, CoreError> check_member_limits(const MemberInfo& member,
                                                   std::uint64_t file_index,
                                                   std::uint64_t& running_total);

// Gives the written file its mode (`mode` & 0o777, or 0o644 when 0) and flushes it, or calls
// `sync_hook` in place of the flush when set.
std::expected<void, CoreError> finish_member(int fd, std::string_view name, std::uint32_t mode,
                                             const SyncHook& sync_hook);

}  // namespace launcher::runtime
