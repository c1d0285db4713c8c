// The real durations of the owner side's limits, one case each.
#include <gtest/gtest.h>

#include <thread>

#include "owner/framing.hpp"
#include "owner/lock.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"
#include "support/tcp_pair.hpp"
#include "support/test_daemon.hpp"

namespace launcher::owner {
namespace {

using namespace std::chrono_literals;
using launcher::testing::RawClient;
using launcher::testing::TestDaemon;

// Runs f once and returns how long it took on the steady clock, which wall-clock changes cannot
// skew.
template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

TEST(SlowOwnerLockTest, AcquireGivesUpAfterAQuarterSecond) {
  launcher::testing::TempTree root;
  // acquire_once takes the lock without retrying, so the retrying acquire below is the one that
  // must wait and then fail.
  auto held = OwnerLock::acquire_once(root.path());
  ASSERT_TRUE(held);
  // Starts as an error so it holds a value before the timed lambda assigns the real result.
  std::expected<OwnerLock, CoreError> second = std::unexpected(CoreError::io(""));
  const auto took = timed([&] { second = OwnerLock::acquire(root.path()); });
  EXPECT_EQ(second.error().kind(), CoreError::Kind::LockError);
  // The bounds bracket the retry window; the 2 s ceiling still catches an acquire that waits far
  // longer than a quarter second.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(SlowIpcServerTest, SilentPeerIsClosedAfterFiveSeconds) {
  TestDaemon d;
  // The raw client connects but never authenticates or sends, so only the server's own deadline
  // can end the connection.
  RawClient silent(d.port());
  bool closed = false;
  const auto took = timed([&] { closed = silent.closes_silently(10s); });
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
}

TEST(SlowIpcServerTest, IdleAuthenticatedConnectionIsClosedAfterSixtySeconds) {
  // The capture outlives the daemon, whose connection threads log until it stops.
  launcher::testing::LogCapture log;
  TestDaemon d;
  auto c = d.proven_client();
  // One successful request proves the connection is authenticated before the idle wait starts.
  ASSERT_EQ(c->request(d.token(), "list_games")["success"], true);
  bool closed = false;
  const auto took = timed([&] { closed = c->closes_silently(70s); });
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 59s);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "warning: Connection idle timed out"),
            lines.end());
}

TEST(SlowIpcServerTest, RequestsCloserThanTheInactivityLimitKeepTheConnectionOpen) {
  // Requests 200 ms apart for longer than the limit: it counts from the start of each read, not
  // from the authentication. A limit of 3 s is a loaded machine's margin over each gap.
  launcher::testing::DaemonOptions options;
  options.timings.inactivity_limit = 3s;
  TestDaemon d(options);
  auto c = d.proven_client();
  const auto authenticated = std::chrono::steady_clock::now();
  // The loop runs for the limit plus one second, about 20 requests at 200 ms apart. If the limit
  // counted from authentication, the connection would close midway and an ASSERT would fail.
  while (std::chrono::steady_clock::now() - authenticated < options.timings.inactivity_limit + 1s) {
    ASSERT_EQ(c->request(d.token(), "list_games")["success"], true);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(c->request(d.token(), "list_games")["success"], true);
  // After the final request the connection goes idle, and the 3 s limit closes it.
  EXPECT_TRUE(c->closes_silently());
}

TEST(SlowFramingTest, WriteToAStalledPeerGivesUpAfterFiveSeconds) {
  auto pair = launcher::testing::make_tcp_pair();
  // A 1 MiB frame; the client end never reads, so the socket buffers fill after a few writes.
  const std::string big(1 << 20, 'x');
  std::expected<void, CoreError> result;
  auto took = std::chrono::steady_clock::duration::zero();
  // Writes repeat until one fails, up to 64 times, and took is overwritten each time, so it holds
  // the failing write's duration.
  for (int i = 0; i < 64 && result; ++i) {
    took = timed([&] { result = write_frame(pair.server.get(), big, default_write_limit); });
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            CoreError::ipc_error("IPC write timed out after 5s; peer treated as disconnected"));
  EXPECT_GE(took, 4900ms);
}

}  // namespace
}  // namespace launcher::owner
