/*
 * Runs the owner's IPC accept loop and one thread per admitted connection. start builds the server
 * and spawns the accept thread. That thread waits on the shutdown descriptor and the listener
 * together and hands each accepted socket to admit. admit checks the authority gate, takes a
 * permit from the shared counter and starts a thread running handle_connection, recording it in
 * tracked_. Context and counter are shared pointers copied into every thread, so a detached thread
 * keeps them alive. stop raises shutdown, joins the accept thread, aborts the tracked sockets and
 * joins those threads that finish within the budget.
 */
#include "owner/server.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <random>

#include "net/poll_wait.hpp"

namespace launcher::owner {

IpcServer::IpcServer(net::Listener listener, ServerContext context)
    : listener_(std::move(listener)),
      port_(listener_.port),
      context_(std::make_shared<const ServerContext>(std::move(context))) {}

std::expected<std::unique_ptr<IpcServer>, CoreError> IpcServer::start(net::Listener listener,
                                                                      ServerContext context) {
  // The constructor is private, so make_unique cannot reach it and a plain new is used.
  std::unique_ptr<IpcServer> server(new IpcServer(std::move(listener), std::move(context)));
  try {
    // The thread holds a raw pointer to the server; stop, run from the destructor, joins this
    // thread before the server goes away.
    server->accept_thread_ = std::thread([raw = server.get()] { raw->accept_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(CoreError::io(e.what()));
  }
  return server;
}

IpcServer::~IpcServer() {
  stop();
}

void IpcServer::accept_loop() {
  std::minstd_rand choose{std::random_device{}()};
  while (true) {
    std::array<pollfd, 2> fds{
        {{context_->shutdown->fd(), POLLIN, 0}, {listener_.fd.get(), POLLIN, 0}}};
    const auto waited = net::wait_any(fds, net::Deadline::never());
    // A failed wait is logged and the loop waits again instead of ending.
    if (waited.status == net::WaitStatus::failed) {
      spdlog::error("IPC accept error: {}", CoreError::from_errno(waited.error).fields()[0]);
      continue;
    }
    const bool shutdown = fds[0].revents != 0;
    const bool incoming = fds[1].revents != 0;
    // With both ready, either may go first, so neither starves the other.
    if (shutdown && (!incoming || choose() % 2 == 0)) break;
    if (!incoming) continue;
    auto accepted = net::accept_connection(listener_.fd.get());
    if (!accepted) {
      // EAGAIN and EWOULDBLOCK mean nothing was waiting after all, so they are not logged.
      if (accepted.error() != EAGAIN && accepted.error() != EWOULDBLOCK) {
        spdlog::error("IPC accept error: {}", CoreError::from_errno(accepted.error()).fields()[0]);
      }
      continue;
    }
    admit(std::move(*accepted));
  }
  spdlog::info("IPC server accept loop shutting down");
  listener_.fd.reset();
}

void IpcServer::admit(files::UniqueFd fd) {
  // A fenced owner closes new connections without a byte.
  if (!context_->gate->pre_check()) return;
  // The loop takes a permit only while below connection_limit. A failed compare_exchange_weak
  // reloads active, so a release by a finishing thread is seen. At 32 active, the new descriptor
  // is dropped unused when admit returns.
  std::size_t active = limit_->active.load();
  do {
    if (active >= connection_limit) {
      spdlog::warn("Connection budget exceeded, dropping connection");
      return;
    }
  } while (!limit_->active.compare_exchange_weak(active, active + 1));

  auto socket = std::make_shared<ConnectionSocket>(std::move(fd));
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    // The permit is given back and done is set after handle_connection returns or throws.
    thread = std::thread([socket, done, context = context_, limit = limit_] {
      try {
        handle_connection(*socket, *context);
      } catch (const std::exception& e) {
        spdlog::error("IPC connection failed: {}", e.what());
        socket->close();
      }
      limit->active.fetch_sub(1);
      done->store(true);
    });
  } catch (const std::system_error& e) {
    // Thread creation failed, so the permit taken above is returned.
    limit_->active.fetch_sub(1);
    spdlog::error("IPC accept error: {}", e.what());
    return;
  }
  std::lock_guard lock(tracked_mutex_);
  // Finished threads are reaped on each admission, under the lock, so tracked_ does not grow
  // without bound. done is set just before the thread exits, so these joins wait only briefly.
  std::erase_if(tracked_, [](Tracked& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  tracked_.push_back(Tracked{std::move(thread), std::move(socket), std::move(done)});
}

void IpcServer::stop(std::chrono::nanoseconds budget) {
  // stop runs at most once; the destructor calls it again harmlessly.
  if (stopped_) return;
  stopped_ = true;
  context_->shutdown->raise();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<Tracked> tracked;
  {
    std::lock_guard lock(tracked_mutex_);
    tracked.swap(tracked_);
  }
  // All sockets are aborted first so every connection winds down at the same time. The single
  // deadline is shared: with a 30-second budget and three stuck threads, stop waits 30 seconds in
  // all, not 90.
  for (auto& t : tracked) t.socket->abort();
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (auto& t : tracked) {
    while (!t.done->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (t.done->load()) {
      t.thread.join();
    } else {
      // A detached thread keeps its socket, context and counter alive through its shared pointers.
      t.thread.detach();
    }
  }
}

}  // namespace launcher::owner
