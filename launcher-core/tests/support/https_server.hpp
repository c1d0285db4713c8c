// A real HTTPS server on 127.0.0.1 for tests of everything that fetches.
//
// The certificate authority and the server's certificate (for the names in `test_host_names`,
// "localhost" and 127.0.0.1) are made once per test binary. Clients built from `fetch_config`
// trust that authority only and reach the server under the production form of each URL: the host
// names are routed to the server's port.
//
// Each route answers one path (query ignored) with a status, headers, an optional Location, and a
// body sent as planned: after a delay before the head, in chunks with pauses between them, with
// "Transfer-Encoding: chunked" or a Content-Length that may lie, and optionally held back after the
// head until the test releases it. Unknown paths answer 404 with a short HTML page. Every request
// is counted per path. One connection serves one request.
//
// Threads: a server runs one thread per connection; routes may be set and counts read from any
// thread at any time. Dropping the server ends every connection and waits for its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/unique_fd.hpp"
#include "net/fetch_config.hpp"

namespace launcher::testing {

// Host names the test certificate covers.
const std::vector<std::string>& test_host_names();

// The test authority's certificate, PEM.
const std::string& test_ca_pem();

// The product's limits, but with room for a loaded machine in the connection limit, which covers
// the TLS handshake: the server's side of it may wait seconds for a core.
inline net::FetchTimings roomy_connect_timings() {
  net::FetchTimings timings;
  timings.connect = std::chrono::seconds(120);
  return timings;
}

// Released by the test; a route holding its body waits for it.
class BodyGate {
 public:
  void release();
  // Waits until released or `stop` is set; returns whether it was released.
  bool wait(const std::atomic<bool>& stop);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

struct Route {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> location;
  std::chrono::milliseconds head_delay{0};
  // The body, in the pieces written one after the other.
  std::vector<std::string> chunks;
  // How many times the chunks are sent, one round after the other (large bodies in little memory).
  std::size_t repeat = 1;
  // Waited before every chunk but the first.
  std::chrono::milliseconds pause{0};
  bool chunked = false;
  // Announced instead of the true length (ignored when chunked).
  std::optional<std::uint64_t> content_length;
  std::shared_ptr<BodyGate> hold;

  // A 200 response with `body` in one piece.
  static Route ok(std::string body);
  // A redirect with the given status to `location`.
  static Route redirect(std::string location, int status = 302);
};

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }

  void route(const std::string& path, Route route);
  // Requests received for `path`, counted when their head has been read.
  std::size_t requests(const std::string& path) const;
  // The head of the last request for `path` (request line and headers), empty when none came.
  std::string last_request_head(const std::string& path) const;

  // A configuration routing each of `hosts` (by default every test host name) to this server.
  net::FetchConfig fetch_config(net::FetchTimings timings = {},
                                std::vector<std::string> hosts = {}) const;

 private:
  void accept_loop();
  void serve(int fd);

  struct Tls;
  std::unique_ptr<Tls> tls_;
  files::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::size_t> counts_;
  std::map<std::string, std::string> heads_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

}  // namespace launcher::testing
