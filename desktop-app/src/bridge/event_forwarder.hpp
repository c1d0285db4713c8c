// The event forwarder: carries the owner daemon's events to the page for the life of the window.
//
// One thread of its own keeps one subscription open through the shared session. Every event goes
// to the page as "core-event" (its `SequencedEvent`), in the order received and once each. A
// "core-snapshot" (a `SnapshotResponse`) goes out only when the session re-based the subscription
// on a snapshot, or when the owner's epoch changed since the last subscription (one fetch, no
// retry); never merely because the forwarder subscribed for the first time. A settings change
// naming exactly "tray_on_close" runs `reread_tray_setting` before its event is emitted. When the
// subscription fails (then after a session refresh) or its stream ends, the forwarder waits and
// subscribes again from the last event or snapshot it forwarded. It logs nothing and reports
// nothing to the page.
//
// `emit` and `reread_tray_setting` are called on the forwarder's thread. Destroying the forwarder
// stops its thread and waits for it (at most one session call's time); the window keeps it for
// the life of the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "bridge/page_call.hpp"

namespace launcher::client {
class OwnerSession;
}

namespace launcher::app::bridge {

struct ForwarderTimings {
  // Before subscribing again, after a failed subscription and after a stream ended.
  std::chrono::nanoseconds resubscribe_wait = std::chrono::milliseconds(500);
};

class EventForwarder {
 public:
  EventForwarder(std::shared_ptr<client::OwnerSession> session, EmitFn emit,
                 std::function<void()> reread_tray_setting, ForwarderTimings timings = {});
  ~EventForwarder();
  EventForwarder(const EventForwarder&) = delete;
  EventForwarder& operator=(const EventForwarder&) = delete;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace launcher::app::bridge
