// The owner's IPC server: the accept loop on the bound loopback listener and the connection
// threads it starts, at most 32 at once (the 33rd connection is closed at once, never queued).
//
// The accept loop runs on a thread of its own until the shutdown signal fires; each admitted
// connection runs `handle_connection` on its own thread and holds one permit of the connection
// limit for its whole life. The server tracks its connection threads: `stop` raises the shutdown
// signal, ends the accept loop, aborts the connections (their sockets are shut down), waits for
// them within a budget and leaves the stragglers running detached (they share what they use).
// Start and stop from one owning thread; the rest runs on the server's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/tcp.hpp"
#include "owner/connection.hpp"
#include "owner/server_context.hpp"

namespace launcher::owner {

class IpcServer {
 public:
  // Starts the accept loop on `listener` (bound to 127.0.0.1).
  static std::expected<std::unique_ptr<IpcServer>, CoreError> start(net::Listener listener,
                                                                    ServerContext context);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  void stop(std::chrono::nanoseconds budget = std::chrono::seconds(30));

  std::uint16_t port() const { return port_; }
  // Connection threads that hold a permit now.
  std::size_t live_connections() const { return limit_->active.load(); }
  const ServerContext& context() const { return *context_; }

 private:
  struct Limit {
    std::atomic<std::size_t> active = 0;
  };
  struct Tracked {
    std::thread thread;
    std::shared_ptr<ConnectionSocket> socket;
    std::shared_ptr<std::atomic<bool>> done;
  };

  IpcServer(net::Listener listener, ServerContext context);
  void accept_loop();
  void admit(files::UniqueFd fd);

  net::Listener listener_;
  std::uint16_t port_;
  std::shared_ptr<const ServerContext> context_;
  std::shared_ptr<Limit> limit_ = std::make_shared<Limit>();
  std::mutex tracked_mutex_;
  std::vector<Tracked> tracked_;
  std::thread accept_thread_;
  bool stopped_ = false;
};

}  // namespace launcher::owner
