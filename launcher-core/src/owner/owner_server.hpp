// The running owner daemon's server: the value the daemon's entry holds while it serves, and on
// which the periodic update polls and the shutdown act.
//
// Its start turns a held owner lock into a serving daemon: it checks the running executable,
// resets the development runtime cache, builds the owner state and reconciles the games that
// survived a previous daemon, sweeps orphaned files unless a recovery barrier stands, builds the
// command service, binds the loopback listener, publishes the discovery file, and starts the lock
// watchdog and the IPC server. A failed start drops everything it made, the owner lock with it,
// and never leaves a discovery file of its own.
//
// It stops in one of three ways: the graceful shutdown (the daemon's normal end), the synchronous
// shutdown (an upgrade child that stands down), and the end-of-life steps that run whenever the
// server is dropped. Each step can be repeated harmlessly. The discovery file is withdrawn at most
// once per server, and only while it is still this daemon's own (its token and process id).
//
// Start, stop and drop from one owning thread; the queries are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "error.hpp"
#include "net/fetch_config.hpp"
#include "owner/authority_gate.hpp"
#include "owner/discovery.hpp"
#include "owner/handoff_control.hpp"
#include "owner/journal.hpp"
#include "owner/lock.hpp"
#include "owner/orphan_sweeps.hpp"
#include "owner/server.hpp"
#include "owner/shutdown_signal.hpp"
#include "owner/state.hpp"
#include "owner/tracked_tasks.hpp"
#include "owner/update_scheduler.hpp"
#include "selfupdate/bootstrap_services.hpp"
#include "selfupdate/handoff_timings.hpp"
#include "service/daemon_core_service.hpp"

namespace launcher::owner {

struct OwnerServerTimings {
  std::chrono::nanoseconds reconciliation_budget = std::chrono::seconds(30);
  std::chrono::nanoseconds lock_watch_period = std::chrono::milliseconds(50);
  std::chrono::nanoseconds update_poll_period = std::chrono::seconds(60);
  // Graceful shutdown.
  std::chrono::nanoseconds tracked_drain_budget = std::chrono::seconds(30);
  std::chrono::nanoseconds poll_settle_budget = std::chrono::seconds(30);
  std::chrono::nanoseconds poll_settle_step = std::chrono::milliseconds(5);
  std::chrono::nanoseconds admitted_settle_budget = std::chrono::seconds(3);
  std::chrono::nanoseconds admitted_settle_step = std::chrono::milliseconds(1);
  // Synchronous shutdown and end of life.
  std::chrono::nanoseconds sync_poll_settle_budget = std::chrono::seconds(10);
  std::chrono::nanoseconds drop_admitted_settle_budget = std::chrono::seconds(2);
  std::chrono::nanoseconds tracked_lock_budget = std::chrono::milliseconds(200);
  // The connections' own limits.
  ServerTimings connection;
};

// What the server's start uses of the rest of the launcher.
struct OwnerServerDeps {
  service::DaemonServiceFactory make_service;
  std::shared_ptr<selfupdate::BootstrapServices> bootstrap;  // default: the first-start stand-in
  std::shared_ptr<OrphanSweeps> sweeps;                      // default: sweeps that remove nothing
  std::shared_ptr<const SelfUpdateJournalReader> journal;    // default: the data root's journal
  std::string version;                                       // default: this build's version
  OwnerServerTimings timings;
  net::FetchConfig fetch;  // handed to the command service; default: the system's trust
  // The self-update's waits, in the election and in the command service; default: the system's.
  selfupdate::HandoffTimings handoff;
};

class OwnerServer {
 public:
  // Runs the election and the bootstrap decision, then serves. Standing aside is an error: the
  // selected generation was started instead (`OwnerRelaunch`), or a self-update's target already
  // serves (`OwnerSupervised`); either way the lock has been let go.
  static std::expected<std::unique_ptr<OwnerServer>, CoreError> start(
      const std::filesystem::path& data_root, const std::string& flavor, bool dev_mode,
      OwnerServerDeps deps);
  static std::expected<std::unique_ptr<OwnerServer>, CoreError> start_with_lock(
      OwnerLock lock, const std::filesystem::path& data_root, const std::string& flavor,
      bool dev_mode, OwnerServerDeps deps);
  // Outside readiness-only mode the start builds the game supervision (watching the games an
  // earlier daemon left) once the start-up sweeps are done; in readiness-only mode (an upgrade
  // child) its coordinator calls `start_supervision` once it has adopted the handed-over games.
  // Failures: the generation self-check's error; `Io` "dev runtime cache inspection failed: {}" or
  // "dev runtime cache reset failed: {}"; `Io` "startup recovery failed; owner refuses readiness:
  // {}"; `Io` for the listener; the discovery publication's error.
  static std::expected<std::unique_ptr<OwnerServer>, CoreError> start_with_lock_in_mode(
      OwnerLock lock, const std::filesystem::path& data_root, const std::string& flavor,
      bool dev_mode, bool readiness_only, OwnerServerDeps deps);

  // The end-of-life steps: stop polling, stop the IPC server, fence, signal, cancel the tracked
  // tasks, wait up to 10 s for a poll in flight and up to 2 s for admitted work, withdraw the
  // discovery file, empty the lock slot.
  ~OwnerServer();
  OwnerServer(const OwnerServer&) = delete;
  OwnerServer& operator=(const OwnerServer&) = delete;

  // Builds the command service's game supervision, starting the watchers of every surviving
  // instance the state holds. Later calls change nothing.
  void start_supervision();

  // One poll right away, on a worker (the start-up check).
  void spawn_startup_check();
  // A poll one period from now and then every period (the update scheduler).
  void start_update_scheduler();

  // Stops in order and consumes the server. Whatever it gives, the discovery file has been
  // withdrawn and the lock slot emptied. `Cancelled` {"scheduler-poll-settle"} when a poll
  // outlived its budget; else `LockError` "graceful shutdown timed out with {n} admitted
  // operations still holding authority leases; OS lock remains pinned" when admitted work
  // outlived its budget. The lock itself ends when the last admitted operation ends.
  static std::expected<void, CoreError> shutdown_graceful(std::unique_ptr<OwnerServer> server);
  // Stops without waiting for anything but a poll in flight (up to 10 s) and withdraws the
  // discovery file; the lock slot is emptied when the server is dropped.
  void shutdown();

  bool is_authoritative() const { return gate_->pre_check(); }
  // Whether the launcher's own update runs; its handoff fences the gate before it answers.
  bool self_update_running() const { return service_.controls->self_update_running(); }
  std::unique_lock<std::mutex> settle_guard() { return gate_->settle_guard(); }
  // Removes "owner-ipc.json" once, if it is still this daemon's.
  void unpublish_discovery();

  const std::filesystem::path& data_root() const { return data_root_; }
  const IpcInfo& info() const { return info_; }
  const SharedOwnerState& state() const { return state_; }
  const std::shared_ptr<AuthorityGate>& gate() const { return gate_; }
  const service::DaemonService& service() const { return service_; }
  const std::shared_ptr<ShutdownSignal>& shutdown_signal() const { return shutdown_; }
  std::uint64_t polls_in_flight() const { return polls_->in_flight.load(); }
  // Whether the owner lock slot still holds the lock.
  bool holds_lock_slot() const;

 private:
  OwnerServer() = default;
  void cancel_tracked_without_waiting();
  void wait_for_polls_blocking();

  std::filesystem::path data_root_;
  IpcInfo info_;
  SharedOwnerState state_;
  service::DaemonService service_;
  std::shared_ptr<AuthorityGate> gate_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  SharedTrackedTasks tracked_;
  std::shared_ptr<PollControl> polls_;
  std::shared_ptr<std::atomic<bool>> unpublished_;
  std::shared_ptr<OwnerLockSlot> lock_slot_;
  std::unique_ptr<IpcServer> ipc_;  // the accept task; not among the tracked tasks
  OwnerServerTimings timings_;
};

}  // namespace launcher::owner
