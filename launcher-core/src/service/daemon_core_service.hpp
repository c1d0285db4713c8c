// The command service as the owner daemon's server builds and drives it: the command set
// (`CoreApi`), plus what only the serving daemon calls (`DaemonControls`: the self-update's
// handoff control, the readiness-only switch, the note that an install operation was admitted,
// and the update scheduler's poll). One object usually implements both; the server keeps a share
// of each.
//
// One service is shared by every connection thread and worker; it does its own locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/updates.hpp"
#include "net/fetch_config.hpp"
#include "owner/handoff_control.hpp"
#include "owner/state.hpp"
#include "selfupdate/handoff_timings.hpp"
#include "service/core_api.hpp"

namespace launcher::service {

class DaemonControls {
 public:
  virtual ~DaemonControls() = default;
  // Keeps `control`, dropping one kept before.
  virtual void set_handoff_control(std::shared_ptr<owner::HandoffControl> control) = 0;
  virtual void set_readiness_only(bool on) = 0;
  // Records that the "install_update" operation `operation_id` was admitted, so that a cancel
  // finds it before its worker starts. Called under the operation table's lock; cannot fail.
  virtual void note_accepted_operation(const std::string& operation_id) = 0;
  // One poll of the update checker at `now_unix`; a running poll stops early once `stop` is set.
  virtual Result<std::vector<api::UpdateSummary>> run_scheduler_poll_until(
      std::uint64_t now_unix, const std::atomic<bool>& stop) = 0;
  // Builds the game supervision now, which starts watching the games an earlier daemon left
  // running; instance commands then reuse it. Called once the state holds every surviving
  // instance; a service without a supervision does nothing.
  virtual void start_supervision() {}
  // Whether the launcher's own update is being applied: its handoff fences the daemon's gate
  // while it still runs and answers. A service without one answers false.
  virtual bool self_update_running() const { return false; }
};

struct DaemonService {
  std::shared_ptr<CoreApi> api;
  std::shared_ptr<DaemonControls> controls;
};

// What the server's start binds a new service to.
struct DaemonServiceSetup {
  bool dev_mode = false;
  owner::SharedOwnerState state;
  std::filesystem::path data_root;
  std::filesystem::path install_root;  // the data root joined with "installs"
  std::filesystem::path runtime_root;  // the data root joined with "runtimes"
  net::FetchConfig fetch;              // how every engine of the service fetches
  selfupdate::HandoffTimings handoff;  // how long the launcher's own update waits
};

using DaemonServiceFactory = std::function<DaemonService(const DaemonServiceSetup& setup)>;

}  // namespace launcher::service
