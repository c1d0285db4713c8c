// A command service for tests of the owner server: the fake command set, plus the controls only
// the serving daemon uses, recorded, with an update poll a test may steer. Safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "service/daemon_core_service.hpp"
#include "support/fake_core_api.hpp"

namespace launcher::testing {

class FakeDaemonService : public FakeCoreApi, public service::DaemonControls {
 public:
  std::shared_ptr<owner::HandoffControl> handoff;
  std::atomic<int> polls = 0;
  std::vector<std::string> noted_operations;
  // Runs inside each poll when set.
  std::function<void(const std::atomic<bool>& stop)> on_poll;
  std::optional<service::DaemonServiceSetup> setup;
  // How many times the supervision was started, and how many sweeps had run by the first time.
  std::atomic<int> supervision_starts = 0;
  std::function<void()> on_supervision_start;

  void set_handoff_control(std::shared_ptr<owner::HandoffControl> control) override {
    std::lock_guard lock(mutex);
    handoff = std::move(control);
  }
  void set_readiness_only(bool on) override { readiness_only = on; }
  void note_accepted_operation(const std::string& operation_id) override {
    std::lock_guard lock(mutex);
    noted_operations.push_back(operation_id);
  }
  Result<std::vector<api::UpdateSummary>> run_scheduler_poll_until(
      std::uint64_t, const std::atomic<bool>& stop) override {
    ++polls;
    if (on_poll) on_poll(stop);
    return std::vector<api::UpdateSummary>{};
  }

  void start_supervision() override {
    if (supervision_starts++ == 0 && on_supervision_start) on_supervision_start();
  }

  std::mutex mutex;
};

// A factory that hands out `service` and remembers what it was bound to.
inline service::DaemonServiceFactory factory_for(std::shared_ptr<FakeDaemonService> service) {
  return [service](const service::DaemonServiceSetup& setup) {
    service->setup = setup;
    service->state = setup.state;
    return service::DaemonService{service, service};
  };
}

}  // namespace launcher::testing
