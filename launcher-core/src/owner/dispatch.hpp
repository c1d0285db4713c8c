// Command dispatch: one admitted request becomes one call of the command service, and its outcome
// the reply's data (a JSON value) or error.
//
// By the time a request arrives here the connection handler has authenticated it, passed it
// through every gate and the parameter check, worked out its effective operation id, admitted it
// through the authority gate and, with an operation id, made it the leader of its operation.
// Dispatch writes the effective id into the params of the commands that carry their own, reads
// the command's request record, and runs the operation either on the calling connection thread
// or, for the long commands, on a worker thread of its own that holds a share of the admission
// guard until the operation returns (so the gate counts the work in flight even when the
// connection has gone; an abandoned dispatch never stops its worker).
//
// Called from connection threads; the service does its own locking.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "owner/authority_gate.hpp"
#include "owner/operations.hpp"
#include "service/core_api.hpp"

namespace launcher::owner {

using ServicePtr = std::shared_ptr<service::CoreApi>;
using GuardPtr = std::shared_ptr<GateGuard>;

OpResult dispatch_command(const ServicePtr& service, const GuardPtr& guard,
                          const std::string& command, nlohmann::ordered_json params,
                          const std::optional<std::string>& effective_operation_id);

}  // namespace launcher::owner
