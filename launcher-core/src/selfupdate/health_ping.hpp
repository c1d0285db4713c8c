// The health ping: what an upgrade child sends its parent owner as the params of
// "self_update_health_ping", to prove that it is the child the parent bound (same operation,
// nonce, build, version and process).
//
// A plain value; any thread. Stable: crosses the owner IPC as request params.
#pragma once

#include <cstdint>
#include <string>

#include "codec/codec.hpp"

namespace launcher::selfupdate {

struct HealthPing {
  std::string operation_id;    // the empty text when the params carried none
  std::string nonce;           // 64 hexadecimal characters, from the upgrade environment
  std::string build_identity;  // of the child's own generation
  std::string version;         // of the update's target
  std::uint64_t pid = 0;       // the child's process id

  friend bool operator==(const HealthPing&, const HealthPing&) = default;
};

}  // namespace launcher::selfupdate

namespace launcher::codec {

template <>
struct RecordTraits<selfupdate::HealthPing> {
  using R = selfupdate::HealthPing;
  static constexpr std::string_view name = "HealthPing";
  static constexpr auto fields = std::tuple{
      field("operation_id", &R::operation_id).defaults([] { return std::string(); }),
      field("nonce", &R::nonce),
      field("build_identity", &R::build_identity),
      field("version", &R::version),
      field("pid", &R::pid),
  };
};

}  // namespace launcher::codec
