// The discovery file: how a running owner daemon announces itself to the user's other processes.
//
// "owner-ipc.json" in the data root says where to connect, the secret every request must carry
// and who the daemon is. The daemon publishes it once, under the owner lock, after binding its
// port, and removes it when it stops; clients read it to connect. Written pretty (two-space
// indent, no trailing newline), mode 0600, replaced atomically through a temporary sibling
// "owner-ipc.json.tmp.{uuid}". Read as one object: keys in any order, unknown keys ignored, a
// repeated key refused, `protocol_version` defaulting to 1. Stable: the file format crosses
// process boundaries. The auth token is a secret: log a record only through `redacted`.
// Any thread; only the lock holder publishes or removes.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "error.hpp"

namespace launcher::owner {

inline constexpr std::string_view discovery_file_name = "owner-ipc.json";
inline constexpr std::string_view endpoint_scheme = "tcp://";
inline constexpr std::uint32_t ipc_protocol_version = 1;

struct IpcInfo {
  std::string endpoint;    // "tcp://127.0.0.1:{port}"
  std::string auth_token;  // 64 lower-case hexadecimal digits
  std::uint32_t pid = 0;
  std::int64_t started_at = 0;  // Unix seconds when the record was built
  std::string flavor;           // "public" or "staff"
  std::string version;
  std::string epoch;  // the owner state's event epoch
  std::uint32_t protocol_version = ipc_protocol_version;

  friend bool operator==(const IpcInfo&, const IpcInfo&) = default;
};

// A new auth token: two fresh version 4 UUIDs, each as 32 hexadecimal digits, one after the other.
std::expected<std::string, CoreError> make_auth_token();

// The record as one line for logs, its auth token replaced by "<redacted>".
std::string redacted(const IpcInfo& info);

// Replaces "owner-ipc.json" in `data_root` atomically with `info` (mode 0600). A target that is a
// symbolic link is refused with `Io` "symlink rejected for security at {path}" and left as it is.
std::expected<void, CoreError> publish_discovery_file(const std::filesystem::path& data_root,
                                                      const IpcInfo& info);

// Removes "owner-ipc.json" from `data_root` unless `unpublished` was already set (one atomic
// exchange decides), ignoring every failure; whatever stands there is removed unread.
void unpublish_discovery_once(std::atomic<bool>& unpublished,
                              const std::filesystem::path& data_root);

}  // namespace launcher::owner

namespace launcher::codec {

template <>
struct RecordTraits<owner::IpcInfo> {
  using R = owner::IpcInfo;
  static constexpr std::string_view name = "IpcInfo";
  static constexpr auto fields = std::tuple{
      field("endpoint", &R::endpoint),
      field("auth_token", &R::auth_token),
      field("pid", &R::pid),
      field("started_at", &R::started_at),
      field("flavor", &R::flavor),
      field("version", &R::version),
      field("epoch", &R::epoch),
      field("protocol_version", &R::protocol_version).defaults([] {
        return owner::ipc_protocol_version;
      }),
  };
};

}  // namespace launcher::codec
