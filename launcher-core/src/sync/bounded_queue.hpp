// A bounded queue between one sending and one receiving thread, with descriptors for poll().
//
// The sender either offers an item without waiting (`try_send`: full or closed is reported at
// once) or waits for room (`send`). The receiver takes items with or without a deadline. Dropping
// either end closes the queue: the receiver still gets every item already queued and then learns
// that the queue has ended; the sender learns that nobody will receive. `readable_fd` is readable
// while an item is waiting or the sender is gone; `receiver_gone_fd` once the receiver is gone.
//
// Each end is owned by one thread at a time; the two ends may live on different threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/deadline.hpp"
#include "net/poll_wait.hpp"
#include "sync/wake_fd.hpp"

namespace launcher::sync {

namespace detail {

template <class T>
struct QueueCore {
  explicit QueueCore(std::size_t capacity) : capacity(capacity) {}

  // Keeps `readable` in step with the queue; called with `mutex` held.
  void update_readable() {
    if (!items.empty() || !sender_alive) {
      readable.signal();
    } else {
      readable.clear();
    }
  }

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable room;
  std::condition_variable arrived;
  std::deque<T> items;
  bool sender_alive = true;
  bool receiver_alive = true;
  WakeFd readable;
  WakeFd receiver_gone;
};

}  // namespace detail

enum class TrySend : std::uint8_t { sent, full, closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_queue(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    close();
    core_ = std::move(other.core_);
    return *this;
  }
  ~Sender() { close(); }

  // Queues `item` if there is room and a receiver; never waits.
  TrySend try_send(T item) {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return TrySend::closed;
    if (core_->items.size() >= core_->capacity) return TrySend::full;
    core_->items.push_back(std::move(item));
    core_->update_readable();
    core_->arrived.notify_one();
    return TrySend::sent;
  }

  // Waits for room; false when the receiver is gone.
  bool send(T item) {
    std::unique_lock lock(core_->mutex);
    core_->room.wait(
        lock, [&] { return !core_->receiver_alive || core_->items.size() < core_->capacity; });
    if (!core_->receiver_alive) return false;
    core_->items.push_back(std::move(item));
    core_->update_readable();
    core_->arrived.notify_one();
    return true;
  }

  bool receiver_alive() const {
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }
  int receiver_gone_fd() const { return core_->receiver_gone.fd(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_bounded_queue<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->sender_alive = false;
    core_->update_readable();
    core_->arrived.notify_all();
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    core_ = std::move(other.core_);
    return *this;
  }
  ~Receiver() { close(); }

  enum class Status : std::uint8_t { item, ended, timed_out, empty };
  struct Received {
    Status status;
    std::optional<T> item;
  };

  // The next item, or `ended` once the sender is gone and the queue drained, or `empty`.
  Received try_recv() {
    std::lock_guard lock(core_->mutex);
    return take_locked();
  }

  // Waits until an item arrives, the queue ends or the deadline passes.
  Received recv(const net::Deadline& deadline = net::Deadline::never()) {
    std::unique_lock lock(core_->mutex);
    while (true) {
      auto got = take_locked();
      if (got.status != Status::empty) return got;
      if (!deadline.limited()) {
        core_->arrived.wait(lock);
      } else if (core_->arrived.wait_for(lock, deadline.remaining()) == std::cv_status::timeout &&
                 deadline.passed()) {
        got = take_locked();
        return got.status == Status::empty ? Received{Status::timed_out, std::nullopt} : got;
      }
    }
  }

  int readable_fd() const { return core_->readable.fd(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_bounded_queue<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

  Received take_locked() {
    if (!core_->items.empty()) {
      Received got{Status::item, std::move(core_->items.front())};
      core_->items.pop_front();
      core_->update_readable();
      core_->room.notify_one();
      return got;
    }
    return {core_->sender_alive ? Status::empty : Status::ended, std::nullopt};
  }

  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    core_->receiver_gone.signal();
    core_->room.notify_all();
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace launcher::sync
