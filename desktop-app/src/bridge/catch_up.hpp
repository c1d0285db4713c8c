// The page's catch-up handshake, "subscribe_since": after a reload or a lost connection the page
// states the last event it has seen, and learns whether its state is still current, with a fresh
// snapshot whenever it is not. The subscriptions it opens live only for the call; events reach
// the page through the event forwarder. Blocks its calling thread; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge/page_call.hpp"
#include "error.hpp"

namespace launcher::client {
class OwnerSession;
}

namespace launcher::app::bridge {

struct AppState;

inline constexpr int catch_up_attempts = 3;

// The owner's subscription acknowledgement with "snapshot" added: the `SnapshotResponse` when the
// page is behind or the session re-based the subscription, else null. `since` and `epoch` must
// come together or not at all.
std::expected<nlohmann::ordered_json, CoreError> adapter_subscribe_since(
    client::OwnerSession& session, std::optional<std::uint64_t> since,
    std::optional<std::string> epoch);

// The command body: reads "since" and "epoch" (absent or null: not given).
PageAnswer subscribe_since(const AppState& state, const PageCall& call);

}  // namespace launcher::app::bridge
