// Read-only launch snapshots: every game runs from "snapshots/{instance id}" under the data root,
// a copy of the bundle's artifacts ("gen") and of its runtime's inventory ("rt"), each file's size
// and SHA-256 checked over exactly the bytes written, then stripped of every write bit. A
// snapshot belongs to one instance and is removed as a whole when the launch fails or the
// instance ends.
//
// Blocking file work; any thread; no locks (instance ids are unique, so no two launches share a
// tree). Removal is idempotent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "error.hpp"
#include "launch/launch_bundle.hpp"

namespace launcher::launch {

inline constexpr std::string_view snapshots_dir_name = "snapshots";

struct LaunchSnapshot {
  std::filesystem::path gen_dir;  // the class path base
  std::filesystem::path java;     // "rt/bin/java" of the snapshot, or the system java itself
};

// data root / "snapshots" / instance id.
std::filesystem::path snapshot_dir(const std::filesystem::path& data_root,
                                   std::string_view instance_id);

// Copies and seals the snapshot of `instance_id`. With `system_java` no runtime is copied and the
// snapshot's java is `java`; otherwise `java` must stand in a "bin" directory of the runtime root
// and the inventory's "bin/java" is written from the verified bytes of `pinned_java` (read once).
// Any failure removes the partial snapshot and returns: `VerificationMismatch` {operation_id,
// label, "size={}/sha256={}", found} for an unreadable or differing source (label: the artifact's
// name, or "runtime:{name}"); `Io` "snapshot dir create failed: {}", "snapshot file create
// failed: {}", "snapshot file write failed: {}", "snapshot chmod failed: {}", "symlink in
// snapshot", "runtime java is not under a runtime entry bin dir", "runtime inventory names no
// 'bin/java'; cannot bind the executed binary".
std::expected<LaunchSnapshot, CoreError> build_snapshot(
    const std::filesystem::path& data_root, const VerifiedLaunchBundle& bundle,
    const std::filesystem::path& generation_dir, const std::filesystem::path& java,
    bool system_java, const std::filesystem::path& pinned_java, std::string_view instance_id,
    std::string_view operation_id);

// Streams `source` into `destination` (created or truncated) while hashing; the copy stays only
// when its size and SHA-256 match, and is made 0755 when the source has an execute bit. A
// mismatch removes the copy.
std::expected<void, CoreError> copy_verified_file(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination,
                                                  std::uint64_t size, std::string_view sha256,
                                                  std::string_view label,
                                                  std::string_view operation_id);

// Gives the write bits back and deletes the snapshot; nothing when it is missing. Never fails.
void remove_snapshot(const std::filesystem::path& data_root, std::string_view instance_id);

}  // namespace launcher::launch
