// A process named beyond its reusable process id: its start time and the machine's boot. Recorded
// in the self-update journal for the probe child it binds. A plain value; any thread.
// Stable: a journal document's nested record.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "codec/codec.hpp"
#include "error.hpp"

namespace launcher::selfupdate {

struct ChildProcessIdentity {
  std::uint64_t process_start_time_nanos = 0;  // since the Unix epoch
  std::string boot_identity;                   // 1 to 256 bytes

  // An empty boot identity, or one over 256 bytes, is `InvalidArgument` "apply_self_update".
  std::expected<void, CoreError> validate() const;

  friend bool operator==(const ChildProcessIdentity&, const ChildProcessIdentity&) = default;
};

}  // namespace launcher::selfupdate

namespace launcher::codec {

template <>
struct RecordTraits<selfupdate::ChildProcessIdentity> {
  using R = selfupdate::ChildProcessIdentity;
  static constexpr std::string_view name = "ChildProcessIdentity";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      field("process_start_time_nanos", &R::process_start_time_nanos),
      field("boot_identity", &R::boot_identity),
  };
};

}  // namespace launcher::codec
