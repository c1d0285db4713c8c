// Serving a subscription: the daemon's side of the "subscribe" command.
//
// Registers the subscriber under the owner state's lock (admitted through the authority gate for
// that moment only), acknowledges with the epoch, the cursor and the gap's bounds, sends the gap
// event or the replay, then streams each live event as one frame until the client goes away, the
// daemon stops or loses its authority, a write fails, or the event log drops the subscriber. No
// heartbeat. Runs on the connection's thread; the state's lock is never held while writing.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "net/buffered_reader.hpp"
#include "owner/server_context.hpp"

namespace launcher::owner {

enum class SubscribeEnd : std::uint8_t {
  refused,  // answered without a subscription; the connection goes on
  ended,    // the stream has ended; close the connection
};

// `params` has passed the parameter check: null, an empty object or a `SubscribeRequest`.
SubscribeEnd serve_subscribe(int fd, net::BufferedReader& reader,
                             const nlohmann::ordered_json& params,
                             const std::optional<std::string>& operation_id,
                             const ServerContext& context);

}  // namespace launcher::owner
