// An owner daemon's IPC side for tests: a private data root under its owner lock, an owner state,
// a fake command service, the published discovery record and a running server on a real loopback
// port, with time limits a test may shorten.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "catalog/now_unix.hpp"
#include "owner/server.hpp"
#include "support/fake_core_api.hpp"
#include "support/raw_client.hpp"
#include "support/temp_tree.hpp"

namespace launcher::testing {

// A journal that binds one child by pid, identity and nonce.
class FakeJournal final : public owner::SelfUpdateJournalReader {
 public:
  std::optional<owner::BoundChild> bound;
  std::expected<std::optional<owner::SelfUpdateJournal>, CoreError> read_journal(
      const std::filesystem::path&, std::int64_t) const override {
    return std::optional<owner::SelfUpdateJournal>(owner::SelfUpdateJournal{bound});
  }
};

struct DaemonOptions {
  owner::ServerTimings timings{};
  std::string flavor = "public";
  std::shared_ptr<const owner::SelfUpdateJournalReader> journal =
      std::make_shared<owner::NoJournal>();
  // Default: a table without an admission hook.
  std::shared_ptr<owner::OperationTable> operations;
  // Default: the fake service. Else the service this makes over the daemon's owner state.
  std::function<std::shared_ptr<service::CoreApi>(owner::SharedOwnerState)> make_service;
};

class TestDaemon {
 public:
  // A step without which there is no daemon ends the test process, saying which.
  explicit TestDaemon(DaemonOptions options = {}, const std::filesystem::path* root = nullptr)
      : root_(root ? *root : tree_.path()) {
    auto lock = owner::OwnerLock::acquire_once(root_);
    if (!lock) setup_failed("owner lock", lock.error().debug());
    lock_ = std::make_unique<owner::OwnerLock>(std::move(*lock));
    auto created = owner::OwnerState::create();
    if (!created) setup_failed("owner state", created.error().debug());
    state = std::make_shared<owner::LockedOwnerState>(std::move(*created));
    fake = std::make_shared<FakeCoreApi>();
    fake->state = state;
    auto listener = net::listen_loopback();
    if (!listener) setup_failed("listener", std::strerror(listener.error()));
    auto token = owner::make_auth_token();
    if (!token) setup_failed("token", token.error().debug());
    owner::IpcInfo info{"tcp://127.0.0.1:" + std::to_string(listener->port),
                        *token,
                        static_cast<std::uint32_t>(::getpid()),
                        catalog::now_unix(),
                        options.flavor,
                        "0.0.1-test",
                        state->state.epoch(),
                        owner::ipc_protocol_version};
    gate = owner::AuthorityGate::create(lock_->file());
    shutdown = std::make_shared<owner::ShutdownSignal>();
    auto operations = options.operations ? options.operations : owner::OperationTable::create();
    std::shared_ptr<service::CoreApi> service = fake;
    if (options.make_service) service = options.make_service(state);
    owner::ServerContext context{gate,     state, service,         info,           operations,
                                 shutdown, root_, options.journal, options.timings};
    EXPECT_TRUE(owner::publish_discovery_file(root_, info));
    auto started = owner::IpcServer::start(std::move(*listener), std::move(context));
    if (!started) setup_failed("server", started.error().debug());
    server = std::move(*started);
  }
  ~TestDaemon() { server->stop(std::chrono::seconds(5)); }

  const owner::IpcInfo& info() const { return server->context().info; }
  const std::string& token() const { return info().auth_token; }
  const std::string& epoch() const { return info().epoch; }
  std::uint16_t port() const { return server->port(); }
  const std::filesystem::path& root() const { return root_; }

  void emit(api::CoreEvent event) {
    std::lock_guard lock(state->mutex);
    state->state.emit_event(std::move(event));
  }
  std::size_t subscribers() {
    std::lock_guard lock(state->mutex);
    return state->state.events.subscriber_count();
  }

  // A raw client that has passed the handshake.
  std::unique_ptr<RawClient> proven_client(int receive_buffer = 0) {
    auto client = std::make_unique<RawClient>(port(), receive_buffer);
    EXPECT_TRUE(client->handshake(token(), epoch(), info().flavor));
    return client;
  }

 private:
  [[noreturn]] static void setup_failed(const char* step, const std::string& why) {
    std::fprintf(stderr, "test daemon: %s: %s\n", step, why.c_str());
    std::abort();
  }

  TempTree tree_;
  std::filesystem::path root_;
  std::unique_ptr<owner::OwnerLock> lock_;

 public:
  owner::SharedOwnerState state;
  std::shared_ptr<FakeCoreApi> fake;
  std::shared_ptr<owner::AuthorityGate> gate;
  std::shared_ptr<owner::ShutdownSignal> shutdown;
  std::unique_ptr<owner::IpcServer> server;
};

}  // namespace launcher::testing
