/*
 * Keeps one owner-daemon subscription open on a dedicated thread and turns its events and
 * snapshots into page emissions. The constructor fills a `Loop` and starts its thread on
 * `Loop::run`, which alternates subscribe, `rebase`, `forward` and `pause` until stopped. `resume`
 * and `last_epoch` are touched only by that thread and carry the resume position and epoch from
 * one subscription to the next. The destructor sets `stopping`, then signals `stop_fd`, so that
 * every wait in `pause` or `forward` wakes up and sees the flag.
 */
#include "bridge/event_forwarder.hpp"

#include <atomic>
#include <exception>
#include <thread>

#include "api/events.hpp"
#include "api/snapshot.hpp"
#include "client/session.hpp"
#include "net/poll_wait.hpp"
#include "sync/wake_fd.hpp"

namespace launcher::app::bridge {
namespace {

using json = nlohmann::ordered_json;

// Where the next subscription resumes: the epoch and sequence of the last forwarded event, or the
// epoch and cursor of the last emitted snapshot.
struct ResumePoint {
  std::string epoch;
  std::uint64_t sequence = 0;
};

// True only for a `SettingsChanged` event whose updated keys include "tray_on_close" exactly;
// every other event variant gives false.
bool names_tray_setting(const api::CoreEvent& event) {
  const auto* changed = std::get_if<api::SettingsChanged>(&event);
  if (!changed) return false;
  for (const auto& key : changed->updated_keys) {
    if (key == "tray_on_close") return true;
  }
  return false;
}

}  // namespace

struct EventForwarder::Loop {
  std::shared_ptr<client::OwnerSession> session;
  EmitFn emit;
  std::function<void()> reread_tray_setting;
  ForwarderTimings timings;

  sync::WakeFd stop_fd;
  std::atomic<bool> stopping = false;
  std::thread thread;

  // Empty until the first event or snapshot is forwarded; `run` then subscribes from sequence 0
  // with no epoch.
  std::optional<ResumePoint> resume;
  // Epoch of the previous accepted subscription; empty before the first, so a first subscription
  // never fetches a snapshot.
  std::optional<std::string> last_epoch;

  // Waits for `duration` unless the forwarder stops first; false once it stops.
  bool pause(std::chrono::nanoseconds duration) {
    // The result is ignored: a timeout, a signal on `stop_fd` or a failed wait all end the pause
    // alike, and only `stopping` decides.
    net::wait_one(stop_fd.fd(), POLLIN, net::Deadline::after(duration));
    return !stopping;
  }

  void emit_snapshot(const api::SnapshotResponse& snapshot) {
    resume = ResumePoint{snapshot.epoch, snapshot.cursor};
    emit("core-snapshot", codec::to_text(snapshot));
  }

  // Decides, for a subscription just accepted, whether the page needs a new picture.
  void rebase(const client::ManagedSubscription& subscription) {
    if (const auto& handed = subscription.snapshot()) {
      last_epoch = handed->epoch;
      emit_snapshot(*handed);
      return;
    }
    if (!last_epoch || *last_epoch == subscription.epoch()) {
      last_epoch = subscription.epoch();
      return;
    }
    // The epoch changed between subscriptions, for example "e1" then "e2": one snapshot fetch, and
    // a failed fetch emits nothing.
    auto fetched =
        session->invoke_once<api::SnapshotResponse>("snapshot", std::nullopt, json::object());
    if (fetched) emit_snapshot(*fetched);
    // Recorded even when the fetch failed, so the next subscription under the same epoch does not
    // fetch again.
    last_epoch = subscription.epoch();
  }

  // Forwards the subscription's events until its stream ends; false once the forwarder stops.
  bool forward(client::ManagedSubscription& subscription) {
    auto& events = subscription.events();
    while (true) {
      std::array<pollfd, 2> fds{{{events.readable_fd(), POLLIN, 0}, {stop_fd.fd(), POLLIN, 0}}};
      // A failed wait is treated like an ended stream: `run` pauses and subscribes again unless
      // stopping.
      if (net::wait_any(fds, net::Deadline::never()).status == net::WaitStatus::failed) {
        return !stopping;
      }
      if (stopping) return false;
      auto got = events.try_recv();
      if (got.status == client::ClientEventReceiver::Status::ended) return true;
      // Any status that is neither an item nor the end carries nothing to forward, so the loop
      // waits again.
      if (got.status != client::ClientEventReceiver::Status::item) continue;
      auto& event = *got.item;
      // Set before emitting, so a resubscription resumes after this event even if `emit` throws.
      resume = ResumePoint{event.epoch, event.sequence};
      if (names_tray_setting(event.event) && reread_tray_setting) reread_tray_setting();
      emit("core-event", codec::to_text(event));
    }
  }

  void run() {
    while (!stopping) {
      auto subscription = resume ? session->subscribe_resume(resume->sequence, resume->epoch)
                                 : session->subscribe_resume(0, std::nullopt);
      // Checked again because the subscribe call can block until the daemon answers, and the
      // destructor may have started meanwhile.
      if (stopping) return;
      if (!subscription) {
        (void)session->refresh();
        if (!pause(timings.resubscribe_wait)) return;
        continue;
      }
      rebase(*subscription);
      if (!forward(*subscription)) return;
      if (!pause(timings.resubscribe_wait)) return;
    }
  }
};

EventForwarder::EventForwarder(std::shared_ptr<client::OwnerSession> session, EmitFn emit,
                               std::function<void()> reread_tray_setting, ForwarderTimings timings)
    : loop_(std::make_unique<Loop>()) {
  loop_->session = std::move(session);
  loop_->emit = std::move(emit);
  loop_->reread_tray_setting = std::move(reread_tray_setting);
  loop_->timings = timings;
  // The thread keeps a raw pointer to `Loop`; this holds because the destructor joins the thread
  // before `loop_` frees it.
  loop_->thread = std::thread([loop = loop_.get()] {
    try {
      loop->run();
    } catch (const std::exception&) {
      // The window goes on without pushed events.
    }
  });
}

EventForwarder::~EventForwarder() {
  // Set before signalling, so a woken wait always sees the flag.
  loop_->stopping = true;
  loop_->stop_fd.signal();
  if (loop_->thread.joinable()) loop_->thread.join();
}

}  // namespace launcher::app::bridge
