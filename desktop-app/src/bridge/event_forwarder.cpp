#include "bridge/event_forwarder.hpp"

namespace launcher::app::bridge {

struct EventForwarder::Loop {};

EventForwarder::EventForwarder(std::shared_ptr<client::OwnerSession>, EmitFn,
                               std::function<void()>, ForwarderTimings) {}
EventForwarder::~EventForwarder() = default;

} // namespace launcher::app::bridge
