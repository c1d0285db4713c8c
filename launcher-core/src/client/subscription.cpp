/*
 * Runs a subscription's reader thread, which takes lines from the proven connection, decodes each
 * as a sequenced event and pushes it into the bounded queue whose receiver the `Subscription`
 * holds. The connection lives in a heap-held `Shared`, so the thread's pointer to it stays valid
 * when the `Subscription` is moved.
 */
#include "client/subscription.hpp"

#include <sys/socket.h>

#include <array>
#include <random>

#include "net/poll_wait.hpp"
#include "text/white_space.hpp"

namespace launcher::client {

struct Subscription::Shared {
  explicit Shared(ProvenConnection c) : connection(std::move(c)) {}
  ProvenConnection connection;
};

namespace {

bool is_blank(std::string_view line) {
  return text::trim_white_space(line).empty();
}

void read_events(ProvenConnection& connection, sync::Sender<api::SequencedEvent> events) {
  using S = net::BufferedReader::Status;
  auto& reader = connection.reader();
  std::minstd_rand choose{std::random_device{}()};
  std::string line;
  while (true) {
    // Bytes already buffered, such as those after the acknowledgement, would not wake a poll on
    // the socket, so they are read before any wait.
    bool socket_ready = reader.has_buffered();
    bool holder_gone = false;
    if (!socket_ready) {
      std::array<pollfd, 2> fds{
          {{connection.fd(), POLLIN, 0}, {events.receiver_gone_fd(), POLLIN, 0}}};
      if (net::wait_any(fds, net::Deadline::never()).status != net::WaitStatus::ready) return;
      socket_ready = fds[0].revents != 0;
      holder_gone = fds[1].revents != 0;
    }
    // With both ready, either may go first.
    if (holder_gone && (!socket_ready || choose() % 2 == 0)) return;
    // Take what has arrived without waiting; a line may span several arrivals.
    while (true) {
      // With a zero deadline, `timed_out` only means nothing more has arrived yet; the loop goes
      // back to waiting and keeps the partial `line`. End of stream or failure returns and drops
      // it.
      const auto next = reader.next_byte(net::Deadline::after({}));
      if (next.status == S::timed_out) break;
      if (next.status != S::byte) return;
      if (next.byte != '\n') {
        line.push_back(static_cast<char>(next.byte));
        continue;
      }
      if (!is_blank(line)) {
        // A line that does not decode is dropped, and reading goes on with the next one.
        if (auto event = codec::from_text<api::SequencedEvent>(line)) {
          if (!events.send(std::move(*event))) return;
        }
      }
      line.clear();
    }
  }
}

}  // namespace

Subscription::Subscription(nlohmann::ordered_json ack, ProvenConnection connection)
    : ack_(std::move(ack)), shared_(std::make_unique<Shared>(std::move(connection))) {
  auto [sender, receiver] = sync::make_bounded_queue<api::SequencedEvent>(client_queue_capacity);
  events_.emplace(std::move(receiver));
  reader_ = std::thread([shared = shared_.get(), sender = std::move(sender)]() mutable {
    read_events(shared->connection, std::move(sender));
  });
}

Subscription::Subscription(Subscription&& other) noexcept
    : ack_(std::move(other.ack_)),
      shared_(std::move(other.shared_)),
      events_(std::move(other.events_)),
      reader_(std::move(other.reader_)) {
  other.events_.reset();
}

Subscription::~Subscription() {
  if (!shared_) return;
  // The receiver is dropped before the join so that a reader waiting for room in a full queue, or
  // for the holder, stops. The write shutdown ends the daemon's stream, which ends a reader
  // waiting on the socket.
  events_.reset();
  ::shutdown(shared_->connection.fd(), SHUT_WR);
  if (reader_.joinable()) reader_.join();
}

}  // namespace launcher::client
