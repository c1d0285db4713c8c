// Where the daemon's health-ping intake meets the parent handoff that waits for its probe's ping:
// one unbounded queue per operation id. `apply_self_update` opens the operation's queue just
// before the handoff and closes it when the handoff returns; the intake delivers matching pings
// into it. Any thread: the registry's mutex is held only to insert, remove or look up, never
// while a ping is taken.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "selfupdate/proof_records.hpp"

namespace launcher::service {

struct HealthPingChannel;

// The receiving end of one operation's queue. Dropping it makes later deliveries fail.
class HealthPingReceiver {
 public:
  explicit HealthPingReceiver(std::shared_ptr<HealthPingChannel> channel);
  ~HealthPingReceiver();
  HealthPingReceiver(HealthPingReceiver&&) = default;
  HealthPingReceiver& operator=(HealthPingReceiver&&) = delete;

  // The next queued ping, trying once more after every 10 ms pause until `timeout` has passed
  // (a zero time-out still takes a ping already queued). None once the time is up, or at once
  // when the queue is empty and its sending end was closed.
  std::optional<selfupdate::HealthPing> await(std::chrono::nanoseconds timeout);

 private:
  std::shared_ptr<HealthPingChannel> channel_;
};

class HealthPingRegistry {
 public:
  // A fresh queue under `operation_id`, replacing (and closing) any registered before.
  HealthPingReceiver open(const std::string& operation_id);
  // Closes and forgets the operation's queue; nothing when none is registered.
  void close(const std::string& operation_id);
  // None: no queue waits for this operation. Otherwise whether the ping was queued (false when
  // the receiving end is gone).
  std::optional<bool> deliver(const selfupdate::HealthPing& ping);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<HealthPingChannel>> senders_;
};

}  // namespace launcher::service
