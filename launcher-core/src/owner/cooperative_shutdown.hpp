// The cooperative shutdown request: how a self-update asks the child daemon its journal binds to
// give up ownership without a signal. It comes as the first line of a connection in place of the
// handshake hello and carries no auth token; it is accepted only when it names this daemon (its
// process id and boot identity) and carries the nonce the journal binds to this daemon as its
// child. Accepting fences the authority gate under its settle lock.
//
// Read from an object (unknown keys ignored, a repeated key refused, all four keys required) or
// a positional array of the four values. Stable: crosses the process boundary. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "codec/codec.hpp"
#include "owner/journal.hpp"

namespace launcher::owner {

inline constexpr std::string_view cooperative_shutdown_protocol = "cooperative_shutdown_v1";

struct CooperativeShutdownRequest {
  std::string protocol;
  std::uint32_t pid = 0;
  std::string boot_identity;
  std::string nonce;
  friend bool operator==(const CooperativeShutdownRequest&,
                         const CooperativeShutdownRequest&) = default;
};

// The acceptance line, without its line feed:
// {"protocol":"cooperative_shutdown_v1","status":"accepted","pid":N}.
std::string cooperative_acceptance(std::uint32_t pid);

// Whether `request` names this process (`own_pid`) and the journal of `data_root` binds this
// process as its child with the request's nonce (compared in constant time). Every failure,
// an unreadable journal included, is a refusal.
bool cooperative_shutdown_accepted(const std::filesystem::path& data_root,
                                   const CooperativeShutdownRequest& request,
                                   const SelfUpdateJournalReader& journal, std::uint32_t own_pid);

}  // namespace launcher::owner

namespace launcher::codec {

template <>
struct RecordTraits<owner::CooperativeShutdownRequest> {
  using R = owner::CooperativeShutdownRequest;
  static constexpr std::string_view name = "CooperativeShutdownRequest";
  static constexpr auto fields = std::tuple{
      field("protocol", &R::protocol),
      field("pid", &R::pid),
      field("boot_identity", &R::boot_identity),
      field("nonce", &R::nonce),
  };
};

}  // namespace launcher::codec
