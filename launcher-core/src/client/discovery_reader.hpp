// Finding the owner daemon through its discovery file, from a client's side: which files name an
// owner this client may talk to, and the one-line account of a wait that found none.
//
// Stateless; each call reads the files afresh. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "owner/discovery.hpp"
#include "owner/lock.hpp"

namespace launcher::client {

// The client's protocol version.
inline constexpr std::uint32_t client_protocol_version = 1;

// The discovery record of `data_root`, checked for the expected flavour and protocol version.
// `IpcError` while no usable owner is there yet ("No active core owner found (missing {path})",
// "owner discovery at {path} is not yet valid JSON: {reader error}"); `InvalidArgument` with
// command "discovery" for an owner this client must not use (another flavour, checked first,
// or another protocol version).
std::expected<owner::IpcInfo, CoreError> read_validated_discovery(
    const std::filesystem::path& data_root, std::string_view expected_flavor);

// "{readiness phrase}; {discovery state}; {lock state} ({last attempt})". Never fails.
std::string describe_wait_observation(const std::filesystem::path& data_root, bool saw_valid_record,
                                      const std::optional<std::string>& last_attempt);

}  // namespace launcher::client
