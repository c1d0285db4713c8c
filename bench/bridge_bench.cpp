// The window's end of the page, in one run:
// - a page's "get_settings" through the command bridge (argument reading, a worker thread, the
//   session call, the answer written for the page) against the session's own call, both against
//   the built daemon (p50_us, p99_us), and for scale the session's call on a new thread;
// - events per second reaching the page through the event forwarder against a plain
//   subscription of the session, both fed by an in-process owner server that emits as fast as the
//   consumer keeps up (events_per_s).
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>

#include "api/events.hpp"
#include "api/settings.hpp"
#include "bridge/app_state.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/event_forwarder.hpp"
#include "client/session.hpp"
#include "net/tcp.hpp"
#include "owner/server.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_core_api.hpp"

namespace {

using namespace launcher;
using json = nlohmann::ordered_json;

void BM_PageGetSettingsThroughBridge(benchmark::State& state) {
  bench::time_against_daemon(state, [](const std::shared_ptr<client::OwnerSession>& session) {
    auto app_state =
        std::make_shared<const app::bridge::AppState>(app::bridge::AppState{std::nullopt, session});
    std::promise<app::bridge::PageAnswer> answered;
    app::bridge::bridge_invoke_handler(
        std::move(app_state), app::bridge::PageCall{"get_settings", "{}", false},
        [&answered](app::bridge::PageAnswer answer) { answered.set_value(std::move(answer)); });
    const auto answer = answered.get_future().get();
    return answer.resolved ? std::string() : answer.json;
  });
}
BENCHMARK(BM_PageGetSettingsThroughBridge)->UseRealTime();

void BM_SessionGetSettings(benchmark::State& state) {
  bench::time_against_daemon(state, bench::session_get_settings);
}
BENCHMARK(BM_SessionGetSettings)->UseRealTime();

// For scale: the session's own call made on a new thread, as the bridge makes each call.
void BM_SessionGetSettingsOnNewThread(benchmark::State& state) {
  bench::time_against_daemon(state, [](const std::shared_ptr<client::OwnerSession>& session) {
    std::string failure;
    std::thread([&] { failure = bench::session_get_settings(session); }).join();
    return failure;
  });
}
BENCHMARK(BM_SessionGetSettingsOnNewThread)->UseRealTime();

// An owner server in this process on a private data root, with the tests' fake command service.
class InProcessOwner {
 public:
  InProcessOwner() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bridge-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    lock_ = std::make_unique<owner::OwnerLock>(std::move(*owner::OwnerLock::acquire_once(root_)));
    state_ = std::make_shared<owner::LockedOwnerState>(std::move(*owner::OwnerState::create()));
    auto fake = std::make_shared<testing::FakeCoreApi>();
    fake->state = state_;
    auto listener = net::listen_loopback();
    owner::IpcInfo info{"tcp://127.0.0.1:" + std::to_string(listener->port),
                        *owner::make_auth_token(),
                        static_cast<std::uint32_t>(::getpid()),
                        0,
                        "public",
                        "bench",
                        state_->state.epoch(),
                        owner::ipc_protocol_version};
    owner::ServerContext context{owner::AuthorityGate::create(lock_->file()),
                                 state_,
                                 fake,
                                 info,
                                 owner::OperationTable::create(),
                                 std::make_shared<owner::ShutdownSignal>(),
                                 root_,
                                 std::make_shared<owner::NoJournal>(),
                                 {}};
    if (!owner::publish_discovery_file(root_, info)) std::abort();
    server_ = std::move(*owner::IpcServer::start(std::move(*listener), std::move(context)));
    session_ = *client::OwnerSession::connect(root_, "public");
  }
  ~InProcessOwner() {
    session_.reset();
    server_->stop(std::chrono::seconds(5));
    server_.reset();
    lock_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::shared_ptr<client::OwnerSession>& session() const { return session_; }
  std::size_t subscribers() {
    std::lock_guard lock(state_->mutex);
    return state_->state.events.subscriber_count();
  }
  // Emits `count` settings changes, keeping at most `ahead` of them in flight past `delivered`.
  void emit(std::uint64_t count, const std::atomic<std::uint64_t>& delivered,
            std::uint64_t ahead = 128) {
    for (std::uint64_t sent = 0; sent < count; ++sent) {
      while (sent - delivered.load() >= ahead) std::this_thread::yield();
      std::lock_guard lock(state_->mutex);
      state_->state.emit_event(api::SettingsChanged{{"poll_minutes"}});
    }
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<owner::OwnerLock> lock_;
  owner::SharedOwnerState state_;
  std::unique_ptr<owner::IpcServer> server_;
  std::shared_ptr<client::OwnerSession> session_;
};

constexpr std::uint64_t events_per_iteration = 20000;

void wait_for_subscriber(InProcessOwner& owner) {
  while (owner.subscribers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_EventsThroughForwarder(benchmark::State& state) {
  InProcessOwner owner;
  std::atomic<std::uint64_t> delivered = 0;
  app::bridge::EventForwarder forwarder(
      owner.session(), [&](std::string, std::string) { delivered.fetch_add(1); }, [] {});
  wait_for_subscriber(owner);
  for (auto _ : state) {
    delivered = 0;  // everything of the previous iteration has arrived
    owner.emit(events_per_iteration, delivered);
    while (delivered.load() < events_per_iteration) std::this_thread::yield();
  }
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(events_per_iteration * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsThroughForwarder)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EventsThroughPlainSubscription(benchmark::State& state) {
  InProcessOwner owner;
  auto subscription = owner.session()->subscribe_resume(0, std::nullopt);
  if (!subscription) {
    state.SkipWithError(subscription.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    std::atomic<std::uint64_t> received = 0;
    std::thread consumer([&] {
      while (received.load() < events_per_iteration) {
        auto got = subscription->events().recv();
        if (!got.item) return;
        received.fetch_add(1);
      }
    });
    owner.emit(events_per_iteration, received);
    consumer.join();
    if (received.load() < events_per_iteration) state.SkipWithError("the subscription ended");
  }
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(events_per_iteration * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsThroughPlainSubscription)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
