// The real owner daemon (the built launcher executable, "--owner-daemon" on a private temporary
// data root) as the window meets it:
// - its resident memory once it is up and idle (rss_kib, threads),
// - the round trip of "get_settings" the way the window makes every call: a fresh loopback
//   connection, the mutual-authentication handshake, the request, the reply;
// - for scale, in the same run, a raw loopback round trip of a line of the same size: on a fresh
//   connection (connect, write, read, close) and on one kept open.
// Latency benchmarks report the median and the 99th percentile of the iterations (p50_us, p99_us).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/settings.hpp"
#include "client/session.hpp"
#include "support/daemon_process.hpp"

namespace {

using namespace launcher;
using bench::DaemonProcess;
using bench::micros_since;
using bench::report_percentiles;
using json = nlohmann::ordered_json;

void BM_DaemonIdleResidentMemory(benchmark::State& state) {
  DaemonProcess daemon;
  if (!daemon.session()) {
    state.SkipWithError("the daemon did not come up");
    return;
  }
  // Settled: one command served, then a quiet second.
  (void)daemon.session()->invoke_once<api::GetSettingsResponse>("get_settings", std::nullopt,
                                                                json::object());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto _ : state) {
    state.counters["rss_kib"] = static_cast<double>(daemon.status_value("VmRSS"));
    state.counters["threads"] = static_cast<double>(daemon.status_value("Threads"));
  }
}
BENCHMARK(BM_DaemonIdleResidentMemory)->Iterations(1)->UseRealTime();

void BM_GetSettingsFreshProvenConnection(benchmark::State& state) {
  bench::time_against_daemon(state, bench::session_get_settings);
}
BENCHMARK(BM_GetSettingsFreshProvenConnection)->UseRealTime();

// A loopback echo server: each connection's lines come back unchanged until it closes.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (true) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buffer[4096];
      while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        if (::write(fd, buffer, static_cast<std::size_t>(n)) != n) break;
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Writes the line and reads until its whole echo is back.
bool round_trip(int fd, const std::string& line) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  std::size_t got = 0;
  char buffer[4096];
  while (got < line.size()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// About the size of a "get_settings" request frame.
const std::string raw_line = std::string(160, 'x') + "\n";

void BM_RawLoopbackFreshConnection(benchmark::State& state) {
  EchoServer echo;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = connect_to(echo.port());
    const bool ok = round_trip(fd, raw_line);
    ::close(fd);
    micros.push_back(micros_since(start));
    if (!ok) state.SkipWithError("echo failed");
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_RawLoopbackFreshConnection)->UseRealTime();

void BM_RawLoopbackOpenConnection(benchmark::State& state) {
  EchoServer echo;
  const int fd = connect_to(echo.port());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = round_trip(fd, raw_line);
    micros.push_back(micros_since(start));
    if (!ok) state.SkipWithError("echo failed");
  }
  ::close(fd);
  report_percentiles(state, micros);
}
BENCHMARK(BM_RawLoopbackOpenConnection)->UseRealTime();

}  // namespace
