// The event forwarder against a real owner server on loopback: events in order and once each,
// snapshots only when the owner changed, the tray setting re-read before its event.
#include "bridge/event_forwarder.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "api/events.hpp"
#include "client/session.hpp"
#include "support/test_daemon.hpp"

namespace launcher::app::bridge {
namespace {

using json = nlohmann::ordered_json;
using launcher::testing::TestDaemon;

// Everything the page and the shell saw, in order: "event <sequence>", "snapshot <epoch> <cursor>"
// and "tray" for a re-read of the tray setting.
class PageRecord {
 public:
  EmitFn emit() {
    return [this](std::string event, std::string payload) {
      const auto value = json::parse(payload);
      if (event == "core-event") {
        add("event " + value["epoch"].get<std::string>() + " " +
            std::to_string(value["sequence"].get<std::uint64_t>()));
      } else {
        add(event + " " + value["epoch"].get<std::string>() + " " +
            std::to_string(value["cursor"].get<std::uint64_t>()));
      }
    };
  }
  std::function<void()> tray() {
    return [this] { add("tray"); };
  }
  // Waits until `count` entries have arrived; all entries so far.
  std::vector<std::string> wait_for(std::size_t count,
                                    std::chrono::seconds budget = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, budget, [&] { return entries_.size() >= count; });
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

class EventForwarderTest : public ::testing::Test {
 protected:
  EventForwarderTest()
      : daemon_(std::make_unique<TestDaemon>(launcher::testing::DaemonOptions{}, &root_)) {
    client::ClientTimings timings;
    timings.session_connect = std::chrono::seconds(2);
    session_ = *client::OwnerSession::connect(root_, "public", timings);
  }

  void start_forwarder() {
    forwarder_ = std::make_unique<EventForwarder>(session_, page_.emit(), page_.tray(),
                                                  ForwarderTimings{std::chrono::milliseconds(50)});
    wait_for_subscriber();
  }
  void wait_for_subscriber() {
    for (int i = 0; i < 250 && daemon_->subscribers() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

TEST_F(EventForwarderTest, EveryEventReachesThePageInOrderOnce) {
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});  // before the forwarder: not replayed
  start_forwarder();
  constexpr int count = 300;
  for (int i = 0; i < count; ++i) daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  auto seen = page_.wait_for(count);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  seen = page_.entries();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(count)) << "no snapshot at first, none twice";
  for (int i = 0; i < count; ++i) ASSERT_EQ(seen[i], event(i + 2)) << i;
}

TEST_F(EventForwarderTest, OnlyAnExactTrayKeyRereadsTheSettingFirst) {
  start_forwarder();
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  daemon_->emit(api::SettingsChanged{{"poll_minutes", "tray_on_close"}});
  daemon_->emit(api::SettingsChanged{{"Tray_on_close", "tray_on_close "}});
  daemon_->emit(api::UpdateAvailable{});
  const auto seen = page_.wait_for(5);
  EXPECT_EQ(seen, (std::vector<std::string>{event(1), "tray", event(2), event(3), event(4)}));
}

TEST_F(EventForwarderTest, ARestartedDaemonGivesOneSnapshotBeforeItsEvents) {
  start_forwarder();
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  page_.wait_for(2);
  const auto old_epoch = daemon_->epoch();

  restart_daemon();
  wait_for_subscriber();
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  const auto seen = page_.wait_for(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(page_.entries(),
            (std::vector<std::string>{"event " + old_epoch + " 1", "event " + old_epoch + " 2",
                                      "core-snapshot " + daemon_->epoch() + " 0", event(1)}));
}

// With no event forwarded yet there is no resume point: the new owner's epoch alone calls for a
// snapshot, fetched once the forwarder has found the owner again.
TEST_F(EventForwarderTest, AnEpochChangeWithoutEventsFetchesOneSnapshot) {
  start_forwarder();
  // The daemon counts the subscriber before its answer reaches the forwarder, which learns the
  // first epoch only from that answer; nothing the page sees tells when it has.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  daemon_.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several failed subscriptions
  daemon_ = std::make_unique<TestDaemon>(launcher::testing::DaemonOptions{}, &root_);
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  wait_for_subscriber();
  EXPECT_EQ(page_.wait_for(1),
            (std::vector<std::string>{"core-snapshot " + daemon_->epoch() + " 1"}));
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  page_.wait_for(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(page_.entries(),
            (std::vector<std::string>{"core-snapshot " + daemon_->epoch() + " 1", event(2)}));
}

// The real wait before subscribing again after the stream ended.
class SlowEventForwarderTest : public EventForwarderTest {};

TEST_F(SlowEventForwarderTest, ResubscribesHalfASecondAfterTheStreamEnded) {
  forwarder_ = std::make_unique<EventForwarder>(session_, page_.emit(), page_.tray());
  wait_for_subscriber();
  // The daemon counts the subscriber before its answer reaches the forwarder: an event on the
  // page shows the stream stands, so its end comes from a known owner and calls for a snapshot.
  daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  ASSERT_EQ(page_.wait_for(1).size(), 1u);
  const auto ended = std::chrono::steady_clock::now();
  restart_daemon();
  const auto seen = page_.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "core-snapshot " + daemon_->epoch() + " 0");
  EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(500));
  EXPECT_LE(std::chrono::steady_clock::now() - ended, std::chrono::seconds(3));
}

}  // namespace
}  // namespace launcher::app::bridge
