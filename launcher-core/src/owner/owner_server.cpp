/*
 * Turns a held owner lock into a serving daemon and tears it down again. `start` runs the
 * pre-election and the bootstrap decision, and then either serves, reports that a supervised
 * target already serves, or releases the lock and spawns the selected entry.
 * `start_with_lock_in_mode` checks the generation, resets the dev runtime cache, reconciles
 * surviving games and sweeps orphans unless a barrier stands. It then builds the service,
 * publishes discovery, and starts the lock watchdog and the IPC server. The gate, signal, lock
 * slot and unpublished flag are shared pointers handed to the handoff control, watchdog and IPC
 * context, so every holder acts on the same objects.
 */
#include "owner/owner_server.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "build_info/version.hpp"
#include "catalog/now_unix.hpp"
#include "files/io_error.hpp"
#include "install/staging_sweep.hpp"
#include "owner/discovery_withdrawal.hpp"
#include "owner/election.hpp"
#include "owner/lock_watchdog.hpp"
#include "owner/operations.hpp"
#include "owner/reconciliation.hpp"
#include "runtime/dev_runtime_cache.hpp"
#include "selfupdate/first_start_services.hpp"
#include "selfupdate/journal_binding.hpp"
#include "settings/store.hpp"
#include "text/duration_text.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::owner {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only unset dependencies are filled, so anything the caller supplied is kept. `start` reaches
// this twice through `start_with_lock_in_mode`, and the second call finds everything already set.
void fill_defaults(OwnerServerDeps& deps) {
  if (!deps.bootstrap) deps.bootstrap = selfupdate::first_start_services();
  if (!deps.sweeps) deps.sweeps = no_orphan_sweeps();
  if (!deps.journal) deps.journal = std::make_shared<selfupdate::JournalBindingReader>();
  if (deps.version.empty()) deps.version = std::string(build_info::build_version);
}

// Runs on every start, dev mode or not. `lstat` is used so that a symlink at the cache path is
// itself removed, not followed into the directory it names. A path that doesn't exist counts as
// success.
std::expected<void, CoreError> reset_dev_runtime_cache(const fs::path& data_root) {
  const fs::path cache = runtime::dev_runtime_cache_root(data_root);
  struct stat status {};
  if (::lstat(cache.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(CoreError::io(fmt::format("dev runtime cache inspection failed: {}",
                                                     files::IoError::last_os_error().text())));
  }
  std::error_code error;
  if (S_ISDIR(status.st_mode)) {
    fs::remove_all(cache, error);
  } else {
    fs::remove(cache, error);
  }
  // A failure of either `remove_all` or `remove` lands in the same error code and is reported as
  // one reset failure.
  if (error) {
    return std::unexpected(CoreError::io(fmt::format(
        "dev runtime cache reset failed: {}", files::IoError::from_errno(error.value()).text())));
  }
  return {};
}

// The separator goes only between items: {"a", "b"} gives "a; b", and an empty list gives "".
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

// Polls `done` every `step` until it holds or `budget` has passed; whether it held.
template <class Done>
bool settle(Done done, std::chrono::nanoseconds budget, std::chrono::nanoseconds step) {
  const auto start = Clock::now();
  while (!done()) {
    // The budget is checked only after `done` fails, so a condition that already holds returns
    // true even with a zero budget. A false one can keep waiting up to about one step past the
    // budget.
    if (Clock::now() - start >= budget) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace

// Serve continues with this same lock. Supervised fails with the target's entry and version, and
// the lock is dropped on return. Relaunch returns `owner_relaunch` even when the spawn succeeds,
// so the caller stands aside either way.
std::expected<std::unique_ptr<OwnerServer>, CoreError> OwnerServer::start(const fs::path& data_root,
                                                                          const std::string& flavor,
                                                                          bool dev_mode,
                                                                          OwnerServerDeps deps) {
  fill_defaults(deps);
  auto lock = acquire_with_pre_election(data_root, *deps.bootstrap, {}, deps.handoff);
  if (!lock) return std::unexpected(lock.error());
  auto decision = bootstrap_decision(data_root, *lock, *deps.bootstrap, deps.handoff);
  if (!decision) return std::unexpected(decision.error());
  switch (decision->kind) {
    case BootstrapDecision::Kind::serve:
      return start_with_lock(std::move(*lock), data_root, flavor, dev_mode, std::move(deps));
    case BootstrapDecision::Kind::supervised:
      return std::unexpected(CoreError::owner_supervised(text::utf8_lossy(decision->entry.native()),
                                                         decision->version));
    case BootstrapDecision::Kind::relaunch:
      break;
  }
  {
    const OwnerLock released = std::move(*lock);  // let go first: the new daemon must take it
  }
  // The spawn happens only after the lock is released. A spawn failure is returned as is, with the
  // lock already gone.
  if (auto spawned = spawn_owner_entry(decision->entry, data_root, dev_mode); !spawned) {
    return std::unexpected(spawned.error());
  }
  return std::unexpected(
      CoreError::owner_relaunch(text::utf8_lossy(decision->entry.native()), decision->version));
}

// Not readiness-only, so supervision of surviving games starts within the start itself.
std::expected<std::unique_ptr<OwnerServer>, CoreError> OwnerServer::start_with_lock(
    OwnerLock lock, const fs::path& data_root, const std::string& flavor, bool dev_mode,
    OwnerServerDeps deps) {
  return start_with_lock_in_mode(std::move(lock), data_root, flavor, dev_mode, false,
                                 std::move(deps));
}

// The order matters: the generation check and the cache reset run before any state exists, and
// reconciliation works on the private `OwnerState` before it is wrapped for sharing. Once the
// discovery file is published, every later failure drops `server`, whose destructor withdraws the
// file and empties the lock slot.
std::expected<std::unique_ptr<OwnerServer>, CoreError> OwnerServer::start_with_lock_in_mode(
    OwnerLock lock, const fs::path& data_root, const std::string& flavor, bool dev_mode,
    bool readiness_only, OwnerServerDeps deps) {
  fill_defaults(deps);
  const auto& timings = deps.timings;

  if (auto verified = verify_generation_self(data_root, *deps.bootstrap); !verified) {
    return std::unexpected(verified.error());
  }
  if (auto reset = reset_dev_runtime_cache(data_root); !reset) {
    return std::unexpected(reset.error());
  }

  auto created = OwnerState::create();
  if (!created) return std::unexpected(created.error());
  OwnerState state = std::move(*created);
  // A settings load that fell back still yields settings, marked degraded; loading never fails the
  // start.
  auto loaded = settings::SettingsStore(data_root).load();
  state.settings = std::move(loaded.settings);
  if (loaded.fallback) state.settings.degraded = true;

  // Records reconciliation cannot handle become barriers in `state`. Only its hard errors (an
  // unusable instances path, a failed load or persist) end the start here.
  if (auto reconciled =
          reconcile_surviving_children(state, data_root, timings.reconciliation_budget);
      !reconciled) {
    return std::unexpected(CoreError::io(fmt::format(
        "startup recovery failed; owner refuses readiness: {}", reconciled.error().message())));
  }

  // While any barrier stands, neither the snapshot sweep nor the monitor-file sweep runs. The
  // barriers are logged joined, e.g. "a; b".
  if (!state.recovery_barriers.empty()) {
    spdlog::warn("startup sweep skipped: recovery barrier prevents establishing ownership ({})",
                 joined(state.recovery_barriers));
  } else {
    // Ids that the reconciled state still references are passed to both sweeps, so those sweeps
    // leave them alone.
    const auto ids = protected_sweep_ids(state, data_root);
    deps.sweeps->sweep_orphan_snapshots(data_root, ids);
    deps.sweeps->sweep_orphan_monitor_files(data_root, ids);
  }

  // Read while `state` is still the local value; after the move below, only `shared_state` is
  // used.
  const std::string epoch = state.epoch();
  auto shared_state = std::make_shared<LockedOwnerState>(std::move(state));

  auto service = deps.make_service(
      service::DaemonServiceSetup{dev_mode, shared_state, data_root, data_root / "installs",
                                  data_root / "runtimes", deps.fetch, deps.handoff});

  // No install of this process has started yet: any staging left is an earlier process's.
  install::sweep_stale_staging(data_root / "installs");
  // Watching survivors from the start: a game that ends before any instance command must still
  // settle its record and give back its leases.
  if (!readiness_only) service.controls->start_supervision();

  // Token and listener failures return before anything is published, so they leave no discovery
  // file.
  auto token = make_auth_token();
  if (!token) return std::unexpected(token.error());
  auto listener = net::listen_loopback();
  if (!listener) return std::unexpected(CoreError::from_errno(listener.error()));

  IpcInfo info{fmt::format("{}127.0.0.1:{}", endpoint_scheme, listener->port),
               std::move(*token),
               static_cast<std::uint32_t>(::getpid()),
               catalog::now_unix(),
               flavor,
               deps.version,
               epoch,
               ipc_protocol_version};
  if (auto published = publish_discovery_file(data_root, info); !published) {
    return std::unexpected(published.error());
  }

  std::unique_ptr<OwnerServer> server(new OwnerServer());
  server->data_root_ = data_root;
  server->info_ = info;
  server->state_ = shared_state;
  server->service_ = service;
  server->shutdown_ = std::make_shared<ShutdownSignal>();
  server->gate_ = AuthorityGate::create(lock.file());
  server->unpublished_ = std::make_shared<std::atomic<bool>>(false);
  server->lock_slot_ = std::make_shared<OwnerLockSlot>();
  // The path, device and inode are captured before `lock` moves into the slot, and the watchdog
  // receives these values.
  const LockWatch watch{lock.path(), lock.device(), lock.inode()};
  server->lock_slot_->lock.emplace(std::move(lock));
  server->tracked_ = std::make_shared<TrackedTasks>();
  server->polls_ = std::make_shared<PollControl>();
  server->timings_ = timings;

  // The handoff control shares the lock slot, gate and unpublished flag with the server. A
  // self-update handoff therefore acts on the same lock and discovery state that the server's own
  // shutdown does.
  auto control = std::make_shared<HandoffControl>();
  control->data_root = data_root;
  control->flavor = flavor;
  control->lock_slot = server->lock_slot_;
  control->fence = [gate = server->gate_] { gate->fence(); };
  control->in_flight = [gate = server->gate_] { return gate->in_flight(); };
  control->unpublished = server->unpublished_;
  // Republishing reuses the same info (token, pid, epoch) and ignores any failure.
  control->republish = [data_root, info] { (void)publish_discovery_file(data_root, info); };
  service.controls->set_handoff_control(std::move(control));
  if (readiness_only) service.controls->set_readiness_only(true);

  // Of the admitted commands, only "install_update" is reported to the controls, with its
  // operation id.
  auto operations = OperationTable::with_leader_admission(
      [controls = service.controls](const std::string& command, const std::string& operation_id) {
        if (command == "install_update") controls->note_accepted_operation(operation_id);
      });

  // A thread the system refuses is the only failure left; dropping the server then withdraws
  // the discovery file just published and lets the lock go.
  auto watchdog = spawn_lock_watchdog(watch, server->shutdown_, server->gate_, shared_state,
                                      timings.lock_watch_period);
  if (!watchdog) return std::unexpected(watchdog.error());
  // Being tracked, the watchdog is cancelled by every stop path.
  server->tracked_->append(std::move(*watchdog));

  // The IPC server starts last and is kept outside the tracked tasks. It receives the
  // token-bearing info, the operation table and the journal reader.
  auto ipc = IpcServer::start(
      std::move(*listener),
      ServerContext{server->gate_, shared_state, service.api, info, std::move(operations),
                    server->shutdown_, data_root, deps.journal, timings.connection});
  if (!ipc) return std::unexpected(ipc.error());
  server->ipc_ = std::move(*ipc);
  return server;
}

void OwnerServer::start_supervision() {
  service_.controls->start_supervision();
}

// The job shares `polls_` with the scheduler, so both obey the same stop flag and in-flight count.
// The poll's result is discarded, and if no job can be spawned, nothing is tracked.
void OwnerServer::spawn_startup_check() {
  auto job = spawn_poll_job(
      polls_, [controls = service_.controls](std::uint64_t now, const std::atomic<bool>& stop) {
        (void)controls->run_scheduler_poll_until(now, stop);
      });
  if (job) tracked_->append(std::move(*job));
}

// Uses the same poll body as the startup check, repeated every `update_poll_period`.
void OwnerServer::start_update_scheduler() {
  auto task = spawn_update_scheduler(
      shutdown_, polls_,
      [controls = service_.controls](std::uint64_t now, const std::atomic<bool>& stop) {
        (void)controls->run_scheduler_poll_until(now, stop);
      },
      timings_.update_poll_period);
  if (task) tracked_->append(std::move(*task));
}

// `unpublished_` is also held by the handoff control, so whichever side withdraws first counts for
// both.
void OwnerServer::unpublish_discovery() {
  withdraw_discovery_if_ours(*unpublished_, data_root_, info_);
}

// Takes the same slot mutex the shutdown paths take to empty the slot.
bool OwnerServer::holds_lock_slot() const {
  std::lock_guard lock(lock_slot_->mutex);
  return lock_slot_->lock.has_value();
}

// Polls are stopped, the gate fenced and the signal raised before anything is waited on. Discovery
// is withdrawn and the lock slot emptied only after polls and admitted work have had their
// budgets. An unsettled poll takes precedence in the result even when admitted work also remains.
std::expected<void, CoreError> OwnerServer::shutdown_graceful(std::unique_ptr<OwnerServer> server) {
  auto& s = *server;
  const auto& t = s.timings_;
  s.polls_->stop = true;
  // The accept loop ends on the signal; the IPC server is stopped with the tracked tasks below.
  std::unique_ptr<IpcServer> ipc = std::move(s.ipc_);
  if (ipc) s.shutdown_->raise();
  s.gate_->fence();
  s.shutdown_->raise();

  // One deadline is shared: with a 30 s budget, the IPC stop gets whatever is left after
  // cancelling, and the task waits get what the stop leaves. `max` clamps to zero once the
  // deadline has passed.
  const auto drain_deadline = Clock::now() + t.tracked_drain_budget;
  auto handles = s.tracked_->take_all();
  for (const auto& handle : handles) handle.cancel();
  if (ipc) ipc->stop(std::max(drain_deadline - Clock::now(), Clock::duration::zero()));
  // Handles are waited on in order, and the loop stops at the first one that misses the deadline.
  for (const auto& handle : handles) {
    if (!handle.wait_until(drain_deadline)) break;  // the rest are left to end on their own
  }

  const bool polls_settled = settle([&] { return s.polls_->in_flight.load() == 0; },
                                    t.poll_settle_budget, t.poll_settle_step);
  settle([&] { return s.gate_->in_flight() == 0; }, t.admitted_settle_budget,
         t.admitted_settle_step);
  // Sampled before discovery is withdrawn; a non-zero count chooses the lock error below.
  const std::uint64_t admitted = s.gate_->in_flight();
  s.unpublish_discovery();
  {
    std::lock_guard lock(s.lock_slot_->mutex);
    // This drops the server's own lock handle. Per the error text, admitted operations can keep
    // the OS lock pinned beyond this point.
    s.lock_slot_->lock.reset();
  }

  std::expected<void, CoreError> result;
  if (!polls_settled) {
    spdlog::warn(
        "scheduler poll still in flight after {} budget; stopped polls persist nothing, but the "
        "worker outlived unpublish",
        text::short_duration(t.poll_settle_budget));
    result = std::unexpected(CoreError::cancelled("scheduler-poll-settle"));
  } else if (admitted != 0) {
    result = std::unexpected(CoreError::lock_error(fmt::format(
        "graceful shutdown timed out with {} admitted operations still holding authority leases; "
        "OS lock remains pinned",
        s.gate_->in_flight())));
  }
  // Dropping the server runs the destructor, which repeats its stop steps on parts that are
  // already stopped.
  server.reset();
  return result;
}

// Retries `try_cancel_all` every millisecond until `tracked_lock_budget` runs out. Nothing waits
// for the tasks to end.
void OwnerServer::cancel_tracked_without_waiting() {
  const bool cancelled = settle([&] { return tracked_->try_cancel_all(); },
                                timings_.tracked_lock_budget, std::chrono::milliseconds(1));
  if (!cancelled) {
    spdlog::warn("could not lock task set for abort; admitted leases keep the OS lock pinned");
  }
}

// Uses the synchronous budget (10 s by default), not the graceful one.
void OwnerServer::wait_for_polls_blocking() {
  const bool settled = settle([&] { return polls_->in_flight.load() == 0; },
                              timings_.sync_poll_settle_budget, timings_.poll_settle_step);
  if (!settled) {
    spdlog::warn(
        "scheduler poll still in flight after settle budget; stopped polls persist nothing, but "
        "the worker outlived unpublish");
  }
}

// The IPC server stops with zero grace, and only polls are waited for. The lock slot keeps its
// lock until the destructor empties it.
void OwnerServer::shutdown() {
  polls_->stop = true;
  if (ipc_) ipc_->stop(std::chrono::nanoseconds::zero());
  gate_->fence();
  shutdown_->raise();
  cancel_tracked_without_waiting();
  wait_for_polls_blocking();
  unpublish_discovery();
}

// Runs at the end of every path, a failed start included, so each step meets parts that may
// already be stopped. Admitted work gets `drop_admitted_settle_budget`, and the slot is emptied
// whether or not it settled.
OwnerServer::~OwnerServer() {
  polls_->stop = true;
  if (ipc_) {
    ipc_->stop(std::chrono::nanoseconds::zero());
    ipc_.reset();
  }
  gate_->fence();
  shutdown_->raise();
  cancel_tracked_without_waiting();
  wait_for_polls_blocking();
  unpublish_discovery();
  settle([&] { return gate_->in_flight() == 0; }, timings_.drop_admitted_settle_budget,
         timings_.admitted_settle_step);
  std::lock_guard lock(lock_slot_->mutex);
  lock_slot_->lock.reset();
}

}  // namespace launcher::owner
