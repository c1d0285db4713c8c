// The two proofs a new launcher generation gives during a self-update: the health ping the
// upgrade child sends its parent's daemon ("self_update_health_ping" params), and the activation
// proof a daemon answers to "self_update_activation_status".
//
// Read from an object (keys in any order, unknown keys ignored, a repeated key refused) or from a
// positional array of exactly the table's values; written with the keys in table order. Plain
// values; any thread. Stable: both cross the owner IPC.
#pragma once

#include <cstdint>
#include <string>

#include "codec/codec.hpp"

namespace launcher::selfupdate {

struct HealthPing {
  std::string operation_id;  // the update's operation id; missing reads as empty
  std::string nonce;
  std::string build_identity;
  std::string version;
  std::uint64_t pid = 0;

  friend bool operator==(const HealthPing&, const HealthPing&) = default;
};

struct ActivationProof {
  std::string state;
  std::string operation_id;
  std::string nonce;
  std::string build_identity;
  std::uint64_t owner_pid = 0;
  std::string owner_epoch;

  friend bool operator==(const ActivationProof&, const ActivationProof&) = default;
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

template <>
struct RecordTraits<selfupdate::ActivationProof> {
  using R = selfupdate::ActivationProof;
  static constexpr std::string_view name = "ActivationProof";
  static constexpr auto fields = std::tuple{
      field("state", &R::state),         field("operation_id", &R::operation_id),
      field("nonce", &R::nonce),         field("build_identity", &R::build_identity),
      field("owner_pid", &R::owner_pid), field("owner_epoch", &R::owner_epoch),
  };
};

}  // namespace launcher::codec

LAUNCHER_CODEC_EXTERN(launcher::selfupdate::HealthPing);
LAUNCHER_CODEC_EXTERN(launcher::selfupdate::ActivationProof);
