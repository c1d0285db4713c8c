// The event forwarder against a real owner server on loopback: events in order and once each,
// snapshots only when the owner changed, the tray setting re-read before its event.
#include "bridge/event_forwarder.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>

#include "api/events.hpp"
#include "client/session.hpp"
#include "support/eventually.hpp"
#include "support/owner_session.hpp"
#include "support/test_daemon.hpp"

namespace launcher::app::bridge {
namespace {

using json = nlohmann::ordered_json;
using launcher::testing::TestDaemon;

// Everything the page and the shell saw, in order: "event <epoch> <sequence>", "core-snapshot
// <epoch> <cursor>" and "tray" for a re-read of the tray setting. It runs on the forwarder's thread
// and never throws there: a payload it cannot read is kept as "unreadable <payload>".
class PageRecord {
 public:
  EmitFn emit() {
    return [this](std::string event, std::string payload) {
      const auto value = json::parse(payload, nullptr, false);
      const bool readable = value.is_object() && value.contains("epoch") &&
                            value["epoch"].is_string() &&
                            value.contains(event == "core-event" ? "sequence" : "cursor");
      if (!readable) {
        add("unreadable " + payload);
      } else if (event == "core-event") {
        add("event " + value["epoch"].get<std::string>() + " " + value["sequence"].dump());
      } else {
        add(event + " " + value["epoch"].get<std::string>() + " " + value["cursor"].dump());
      }
    };
  }
  std::function<void()> tray() {
    return [this] { add("tray"); };
  }
  // Waits until `count` entries have arrived, or the tests' failure bound has passed; all entries
  // so far.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, app::testing::sign_limit, [&] { return entries_.size() >= count; });
    return entries_;
  }
  // Waits until `entry` has arrived, or the tests' failure bound has passed; all entries so far.
  std::vector<std::string> wait_until_seen(const std::string& entry) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, app::testing::sign_limit,
                      [&] { return std::ranges::find(entries_, entry) != entries_.end(); });
    return entries_;
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// Whether a connection that the in-process daemon on `port` accepted is still open: a socket of
// this process whose own port is the daemon's and that has a peer.
bool daemon_connection_open(std::uint16_t port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = static_cast<int>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0 ||
        own.sin_family != AF_INET || ntohs(own.sin_port) != port) {
      continue;
    }
    sockaddr_in peer{};
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return true;
  }
  return false;
}

class EventForwarderTest : public ::testing::Test {
 protected:
  EventForwarderTest()
      : daemon_(std::make_unique<TestDaemon>(launcher::testing::DaemonOptions{}, &root_)) {}

  void SetUp() override {
    auto session = app::testing::connect_session(root_);
    ASSERT_TRUE(session) << session.error().message();
    session_ = *session;
  }

  void start_forwarder() {
    forwarder_ = std::make_unique<EventForwarder>(session_, page_.emit(), page_.tray(),
                                                  ForwarderTimings{std::chrono::milliseconds(50)});
    wait_for_subscriber();
  }
  void wait_for_subscriber() {
    ASSERT_TRUE(launcher::testing::eventually([&] { return daemon_->subscribers() > 0; },
                                              app::testing::sign_limit));
    ASSERT_EQ(daemon_->subscribers(), 1u);
  }
  void restart_daemon() {
    daemon_.reset();
    daemon_ = std::make_unique<TestDaemon>(launcher::testing::DaemonOptions{}, &root_);
  }
  std::string event(std::uint64_t sequence) const {
    return "event " + daemon_->epoch() + " " + std::to_string(sequence);
  }

  launcher::testing::TempTree tree_;
  std::filesystem::path root_ = tree_.path();
  std::unique_ptr<TestDaemon> daemon_;
  std::shared_ptr<client::OwnerSession> session_;
  PageRecord page_;
  std::unique_ptr<EventForwarder> forwarder_;
};

// Far more events than a subscriber's queue of 256 holds: on a loaded machine the daemon drops the
// forwarder's subscription when that queue fills, and the forwarder resumes from its last event.
TEST_F(EventForwarderTest, EveryEventReachesThePageInOrderOnce) {
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});  // before the forwarder: not replayed
  ASSERT_NO_FATAL_FAILURE(start_forwarder());
  constexpr int count = 300;
  for (int i = 0; i < count; ++i) daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  // One more event closes the run: anything forwarded twice, or a snapshot, comes before it.
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  const auto seen = page_.wait_until_seen(event(count + 2));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(count + 1)) << "no snapshot at first, none twice";
  for (int i = 0; i <= count; ++i) ASSERT_EQ(seen[i], event(i + 2)) << i;
}

TEST_F(EventForwarderTest, OnlyAnExactTrayKeyRereadsTheSettingFirst) {
  ASSERT_NO_FATAL_FAILURE(start_forwarder());
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  daemon_->emit(api::SettingsChanged{{"poll_minutes", "tray_on_close"}});
  daemon_->emit(api::SettingsChanged{{"Tray_on_close", "tray_on_close "}});
  daemon_->emit(api::UpdateAvailable{});
  const auto seen = page_.wait_for(5);
  EXPECT_EQ(seen, (std::vector<std::string>{event(1), "tray", event(2), event(3), event(4)}));
}

TEST_F(EventForwarderTest, ARestartedDaemonGivesOneSnapshotBeforeItsEvents) {
  ASSERT_NO_FATAL_FAILURE(start_forwarder());
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  ASSERT_EQ(page_.wait_for(2).size(), 2u);
  const auto old_epoch = daemon_->epoch();

  restart_daemon();
  ASSERT_NO_FATAL_FAILURE(wait_for_subscriber());
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  // The second event closes the run: a second snapshot or an event twice comes before it.
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  EXPECT_EQ(
      page_.wait_until_seen(event(2)),
      (std::vector<std::string>{"event " + old_epoch + " 1", "event " + old_epoch + " 2",
                                "core-snapshot " + daemon_->epoch() + " 0", event(1), event(2)}));
}

// With no event forwarded yet there is no resume point: the new owner's epoch alone calls for a
// snapshot, fetched once the forwarder has found the owner again.
TEST_F(EventForwarderTest, AnEpochChangeWithoutEventsFetchesOneSnapshot) {
  ASSERT_NO_FATAL_FAILURE(start_forwarder());
  // The forwarder learns the first epoch only from the daemon's answer, which the daemon sends
  // after it counts the subscriber. A daemon that stops answers a subscription it has counted and
  // ends the stream, then closes the connection; only then does the test take it away, since the
  // daemon's end cuts every connection still open.
  daemon_->shutdown->raise();
  ASSERT_TRUE(launcher::testing::eventually(
      [&] { return !daemon_connection_open(daemon_->port()); }, app::testing::sign_limit));
  daemon_.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several failed subscriptions
  daemon_ = std::make_unique<TestDaemon>(launcher::testing::DaemonOptions{}, &root_);
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  ASSERT_NO_FATAL_FAILURE(wait_for_subscriber());
  EXPECT_EQ(page_.wait_for(1),
            (std::vector<std::string>{"core-snapshot " + daemon_->epoch() + " 1"}));
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  // The third event closes the run: a second snapshot or an event twice comes before it.
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  EXPECT_EQ(
      page_.wait_until_seen(event(3)),
      (std::vector<std::string>{"core-snapshot " + daemon_->epoch() + " 1", event(2), event(3)}));
}

// The real wait before subscribing again after the stream ended.
class SlowEventForwarderTest : public EventForwarderTest {};

TEST_F(SlowEventForwarderTest, ResubscribesHalfASecondAfterTheStreamEnded) {
  forwarder_ = std::make_unique<EventForwarder>(session_, page_.emit(), page_.tray());
  ASSERT_NO_FATAL_FAILURE(wait_for_subscriber());
  // The daemon counts the subscriber before its answer reaches the forwarder: an event on the
  // page shows the stream stands, so its end comes from a known owner and calls for a snapshot.
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  ASSERT_EQ(page_.wait_for(1).size(), 1u);
  const auto ended = std::chrono::steady_clock::now();
  restart_daemon();
  const auto seen = page_.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "core-snapshot " + daemon_->epoch() + " 0");
  const auto took = std::chrono::steady_clock::now() - ended;
  EXPECT_GE(took, std::chrono::milliseconds(500));
  // Beyond the half second: a new in-process daemon's start and a subscription, which a loaded
  // machine may stretch to seconds.
  constexpr auto loaded_margin = std::chrono::seconds(5);
  EXPECT_LE(took, std::chrono::milliseconds(500) + loaded_margin);
}

}  // namespace
}  // namespace launcher::app::bridge
