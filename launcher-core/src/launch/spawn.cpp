/*
 * Turns an admitted launch into a running, supervised client. It checks the generation files and
 * the executed java's digest, prepares the client home and argv, and builds the snapshot. Then,
 * under the install store's per-target lock, it confirms the active generation and begins an
 * attempt. It connects the client's output pipes to a monitor and spawns the client from the
 * snapshot's pinned java. Most failures in that locked stretch call `undo`, and the spawned child
 * is killed first if it exists. Once the instance record is written the lock is dropped, the
 * launch is published into the owner state and the live children, and a reaper takes over the
 * child before the readiness wait.
 */
#include "launch/spawn.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include "codec/utf8.hpp"
#include "install/store.hpp"
#include "launch/ack.hpp"
#include "launch/classpath.hpp"
#include "launch/client_command.hpp"
#include "launch/client_contract.hpp"
#include "launch/generation_check.hpp"
#include "launch/instance_record.hpp"
#include "launch/launch_bundle.hpp"
#include "launch/launch_dirs.hpp"
#include "launch/pinned_java.hpp"
#include "launch/profile_home.hpp"
#include "launch/snapshot.hpp"
#include "monitor/pump.hpp"
#include "platform/process_identity.hpp"
#include "supervise/live_state.hpp"
#include "supervise/monitor_start.hpp"
#include "supervise/reaper.hpp"
#include "supervise/short_id.hpp"
#include "supervise/spawn.hpp"
#include "supervise/supervision.hpp"

namespace launcher::launch {

namespace {

constexpr std::string_view instances_dir_name = "instances";
constexpr std::string_view monitors_dir_name = "monitors";
constexpr std::string_view client_log_name = "client";
constexpr std::string_view shared_home_session_name = "session";

std::unexpected<CoreError> io_error(std::string text) {
  return std::unexpected(CoreError::io(std::move(text)));
}

// Follows symlinks, so a link to a regular file passes; a missing path, a directory and a failed
// stat all give the same error, since `ec` is not read.
std::expected<void, CoreError> require_regular_java(const std::filesystem::path& java) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(java, ec)) {
    return std::unexpected(CoreError::io(fmt::format("java is not a file: {}", java.string())));
  }
  return {};
}

// The digest the runtime inventory gives for the java that is executed.
std::expected<std::string, CoreError> pinned_java_digest(const VerifiedLaunchBundle& bundle) {
  // Takes the first inventory entry named `runtime_java_name`; a later entry with the same name is
  // never looked at.
  const auto& files = bundle.runtime.files;
  const auto entry = std::find_if(files.begin(), files.end(),
                                  [](const auto& file) { return file.name == runtime_java_name; });
  if (entry == files.end()) {
    return std::unexpected(CoreError::io(fmt::format(
        "runtime inventory names no '{}'; cannot pin the executed binary", runtime_java_name)));
  }
  return entry->sha256;
}

// `home` is the native home path after the UTF-8 check; `cwd` is the client data dir for a shared
// home and the profile home itself otherwise.
struct PreparedHome {
  std::string home;
  std::filesystem::path client_data_dir;
  std::filesystem::path session_file;
  std::filesystem::path cwd;
};

std::expected<PreparedHome, CoreError> prepare_home(supervise::Supervision& supervision,
                                                    const ClientContract& contract,
                                                    const SpawnRequest& request,
                                                    const std::filesystem::path& ack_dir) {
  PreparedHome prepared;
  std::filesystem::path home;
  // A client home set on the supervision wins over the per-profile home; it must be absolute and
  // already exist, and only its data subdirectory is created here.
  if (auto shared = supervision.client_home()) {
    std::error_code ec;
    if (!shared->is_absolute() || !std::filesystem::is_directory(*shared, ec)) {
      return io_error(fmt::format("client home {} is not an existing directory", shared->string()));
    }
    home = *shared;
    prepared.client_data_dir = home / contract.data_dir;
    // An already existing directory leaves `ec` clear, so repeated launches into one shared home
    // reuse it.
    std::filesystem::create_directories(prepared.client_data_dir, ec);
    if (ec) {
      return io_error(fmt::format("dir create failed for {}: {}", prepared.client_data_dir.string(),
                                  ec.message()));
    }
    // The session file has the fixed name "session", so every launch into the same shared home
    // uses the same session file.
    prepared.session_file = prepared.client_data_dir / shared_home_session_name;
    prepared.cwd = prepared.client_data_dir;
  } else {
    auto admitted = admit_profile_home(supervision.data_dir(), request.params.game, request.profile,
                                       contract.data_dir);
    if (!admitted) return std::unexpected(admitted.error());
    home = admitted->home;
    prepared.client_data_dir = admitted->client_data_dir;
    prepared.session_file = admitted->session_file;
    prepared.cwd = home;
  }
  // The ack directory is made here, before any spawn; it is already created if the UTF-8 check
  // below then fails.
  if (auto made = create_private_dir(ack_dir); !made) return std::unexpected(made.error());
  // The home is passed on as a string in argv and the environment, so a home path that is not
  // valid UTF-8 is refused.
  if (!codec::is_valid_utf8(home.native())) return io_error("profile home is not UTF-8");
  prepared.home = home.native();
  return prepared;
}

// Both results are discarded because callers are already returning an error; the wait after the
// kill collects the child so it does not linger as a zombie.
void kill_and_collect(supervise::ChildProcess& child) {
  (void)child.kill();
  (void)child.wait();
}

// Keeps each inode once, in order, and skips a descriptor whose inode cannot be read; the two ends
// of one pipe can report the same inode, so four descriptors may give two values.
std::vector<std::uint64_t> distinct_inodes(std::initializer_list<int> fds) {
  std::vector<std::uint64_t> inodes;
  for (int fd : fds) {
    if (auto ino = fd_ino(fd);
        ino && std::find(inodes.begin(), inodes.end(), *ino) == inodes.end()) {
      inodes.push_back(*ino);
    }
  }
  return inodes;
}

}  // namespace

std::expected<api::LaunchResponse, CoreError> verify_spawn_wait(
    supervise::Supervision& supervision, const ClientContract& contract,
    const install::ResolvedVersion& version, const VerifiedLaunchBundle& bundle,
    const SpawnRequest& request) {
  const auto& params = request.params;
  const auto& game = params.game;
  const auto& channel = params.channel;
  const auto& id = request.instance_id;
  const auto& root = supervision.data_dir();
  // With no operation id, the instance id labels every verification error.
  const std::string label = params.operation_id.value_or(id);

  // First check, done before any home or snapshot work; it is repeated after the pre-snapshot
  // observer runs.
  if (auto checked = verify_generation_files(bundle, contract, version.path, label); !checked) {
    return std::unexpected(checked.error());
  }
  // With system java there is no digest, and every java hash check below, including
  // `verify_pinned`, is skipped.
  std::optional<std::string> java_digest;
  if (!request.system_java) {
    auto digest = pinned_java_digest(bundle);
    if (!digest) return std::unexpected(digest.error());
    java_digest = std::move(*digest);
  }
  if (auto regular = require_regular_java(request.java); !regular) {
    return std::unexpected(regular.error());
  }
  if (java_digest) {
    if (auto hashed = PinnedJava::verify_hash(request.java, *java_digest, label); !hashed) {
      return std::unexpected(hashed.error());
    }
  }

  // root/instances/{id}.ack, next to the instance record root/instances/{id}.json.
  const auto ack_dir = root / instances_dir_name / (id + ".ack");
  auto home = prepare_home(supervision, contract, request, ack_dir);
  if (!home) return std::unexpected(home.error());
  // The classpath slot in argv stays unfilled until the snapshot's gen dir exists to root it.
  auto argv =
      build_client_argv(contract, home->home, home->session_file, channel, params.extra_args);
  if (!argv) return std::unexpected(argv.error());

  // `snapshot_dir` stays empty here; it is set only for the post-spawn observer, once the snapshot
  // exists.
  supervise::SpawnProbe probe{game,         channel,      version.digest,    request.java,
                              version.path, std::nullopt, version.generation};
  // A hook on the request wins over the supervision's observer; the checks that follow run after
  // the observer returns, so changes it makes to the files are seen by them.
  if (auto observer = request.hooks.pre_snapshot ? request.hooks.pre_snapshot
                                                 : supervision.pre_snapshot_observer()) {
    (*observer)(probe);
  }
  if (auto checked = verify_generation_files(bundle, contract, version.path, label); !checked) {
    return std::unexpected(checked.error());
  }
  if (java_digest) {
    if (auto hashed = PinnedJava::verify_hash(request.java, *java_digest, label); !hashed) {
      return std::unexpected(hashed.error());
    }
  }
  // `request.java` is both the java placed in the snapshot and the source of the runtime's
  // bin/java bytes; a failed build removes its own partial snapshot.
  auto snapshot = build_snapshot(root, bundle, version.path, request.java, request.system_java,
                                 request.java, id, label);
  if (!snapshot) return std::unexpected(snapshot.error());
  // From here on, the executed binary is the snapshot's copy at `pinned->path()`, not
  // `request.java`.
  auto pinned = PinnedJava::open(snapshot->java);
  if (!pinned) return std::unexpected(pinned.error());
  // The snapshot's java, checked again right before each use.
  const auto verify_pinned = [&]() -> std::expected<void, CoreError> {
    if (!java_digest) return {};
    return PinnedJava::verify_hash(pinned->path(), *java_digest, label);
  };
  if (auto hashed = verify_pinned(); !hashed) return std::unexpected(hashed.error());
  auto classpath =
      classpath_for_launch(bundle.artifacts, snapshot->gen_dir, supervision.dev_mode());
  if (!classpath) return std::unexpected(classpath.error());
  // Fills the slot left by `build_client_argv` with a classpath rooted in the snapshot's gen dir.
  argv->args[argv->classpath_slot] = std::move(*classpath);

  auto store = supervision.install_store();
  if (!store) return std::unexpected(store.error());
  if (!supervision.owner_state()) return io_error("owner state not configured");

  // Held until the instance record is written, so the active generation compared below cannot
  // change before the attempt begins.
  std::unique_lock target(*store->lock_for(game, channel));
  auto active = store->active_ref(game, channel);
  if (!active) {
    remove_snapshot(root, id);
    return std::unexpected(active.error());
  }
  // Digest and generation must both match. For example, active abc#4 against version abc#3 is a
  // conflict reported as "expected abc#3, found abc#4"; a channel with no active ref reports
  // "none".
  if (!*active || (*active)->digest != version.digest ||
      (*active)->generation != version.generation) {
    remove_snapshot(root, id);
    const std::string found =
        *active ? fmt::format("{}#{}", (*active)->digest, (*active)->generation) : "none";
    return std::unexpected(CoreError::conflict(
        fmt::format("active generation changed during launch of {}/{}: expected {}#{}, found {}",
                    game, channel, version.digest, version.generation, found)));
  }
  // The `_locked` call relies on the target lock held above; the nonce it returns goes into the
  // client's environment and into the acknowledgement the reaper expects.
  auto nonce =
      store->begin_attempt_exact_locked(game, channel, version.digest, version.generation, 0, id);
  if (!nonce) {
    remove_snapshot(root, id);
    return std::unexpected(nonce.error());
  }
  // Until the record is published: the attempt and the snapshot go again.
  const auto undo = [&] {
    (void)store->abandon_attempt_locked(game, channel, id);
    remove_snapshot(root, id);
  };

  // The sink writes root/{game}-{channel}/logs/client.log, the path `log_dir_for_game` builds; it
  // is shared with the monitor, hence the mutex-wrapped holder.
  auto sink = std::make_shared<monitor::LockedLogSink>(logging::LogSink(
      root / fmt::format("{}-{}", game, channel) / "logs", std::string(client_log_name)));
  {
    std::lock_guard sink_lock(sink->mutex);
    std::error_code ec;
    // Creating the directory up front means a failure here is reported while `undo` can still run,
    // instead of surfacing on the first logged line.
    std::filesystem::create_directories(sink->sink.dir(), ec);
    if (ec) {
      undo();
      return io_error(fmt::format("client log dir create failed: {}", ec.message()));
    }
  }
  {
    std::error_code ec;
    std::filesystem::create_directories(root / monitors_dir_name, ec);
    if (ec) {
      undo();
      return io_error(fmt::format("monitor sidecar dir create failed: {}", ec.message()));
    }
  }
  // In each pipe, `first` (the read end) goes to the monitor, and `second` (the write end) becomes
  // the child's stdout or stderr.
  auto out = supervise::monitor_pipe();
  if (!out) {
    undo();
    return std::unexpected(out.error());
  }
  auto err = supervise::monitor_pipe();
  if (!err) {
    undo();
    return std::unexpected(err.error());
  }
  // The optional barrier runs once all four descriptors are open and before the monitor starts; a
  // false return aborts the launch.
  if (auto barrier = supervision.descriptor_barrier()) {
    const supervise::DescBarrierInfo info{game,
                                          channel,
                                          id,
                                          {},
                                          distinct_inodes({out->first.get(), out->second.get(),
                                                           err->first.get(), err->second.get()})};
    if (!(*barrier)(info)) {
      undo();
      return io_error("descriptors-open barrier refused the launch");
    }
  }
  // The monitor takes ownership of both read ends and the sink; `watch` is handed to the reaper
  // later.
  auto watch = supervise::start_monitor(
      supervision,
      supervise::MonitorStartParams{id, game, channel, std::move(out->first), std::move(err->first),
                                    sink, *store},
      supervision.timings().handshake);
  if (!watch) return std::unexpected(watch.error());

  ClientCommand command{
      pinned->path(),
      std::move(argv->args),
      home->cwd,
      launch_environment_variables({*nonce, ack_dir, game, channel, version.digest, home->home}),
      out->second.get(),
      err->second.get()};
  // Last hash of the executed java, taken after everything else is set up and immediately before
  // the spawn.
  if (auto hashed = verify_pinned(); !hashed) {
    undo();
    return std::unexpected(hashed.error());
  }
  auto child = supervise::spawn_serialized(client_spawn_command(command));
  // The parent's write ends are closed whether or not the spawn succeeded, so the monitor sees
  // end-of-file once the child's copies close.
  out->second.reset();
  err->second.reset();
  if (!child) {
    undo();
    return io_error(fmt::format("client spawn failed: {}", child.error().message()));
  }
  const std::uint32_t pid = child->pid();
  const auto identity = platform::current_process_identity(pid);
  // A child whose identity cannot be read is never recorded; it is killed and collected before
  // `undo`.
  if (!identity) {
    kill_and_collect(*child);
    undo();
    return io_error("cannot establish child process identity; launch refused");
  }
  owner::InstanceRecord record{id,
                               pid,
                               game,
                               channel,
                               request.profile,
                               version.digest,
                               version.generation,
                               request.runtime_label,
                               request.started_at,
                               platform::current_process_start_time(pid),
                               identity->process_start_time_nanos,
                               identity->boot_identity,
                               std::string(supervise::starting_status)};
  // Writing the record is the last step under the target lock. After it, failures use
  // `forget_launch`, which abandons the attempt through the non-`_locked` call.
  if (auto written = write_instance_record(root, record); !written) {
    kill_and_collect(*child);
    undo();
    return std::unexpected(written.error());
  }
  target.unlock();

  const auto record_file = root / instances_dir_name / (id + ".json");
  const auto forget_launch = [&] {
    (void)store->abandon_attempt(game, channel, id);
    remove_snapshot(root, id);
  };
  {
    // Under the owner state lock, the id leaves `pending_launches` and enters `instances` in one
    // step, together with the InstanceStarted event.
    auto state = supervision.state_locked();
    if (!state) {
      kill_and_collect(*child);
      forget_launch();
      std::error_code ec;
      // Nothing published the record written above, so its file is removed too.
      std::filesystem::remove(record_file, ec);
      return std::unexpected(state.error());
    }
    (*state)->pending_launches.erase(id);
    (*state)->instances.insert_or_assign(id, record);
    (*state)->emit_event(api::InstanceStarted{id, game, channel, request.profile, pid});
  }

  // `stop_requested` is shared by the live child entry and the reaper; the readiness flags are
  // shared by the reaper and the readiness wait; `slot` carries the child handle into the reaper.
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto readiness_timed_out = std::make_shared<std::atomic<bool>>(false);
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<supervise::MacChildSlot>();
  slot->child = std::move(*child);
  supervision.live()->children.with([&](auto& children) {
    children.insert_or_assign(
        id, supervise::SupervisedChild{pid, *identity, request.profile,
                                       std::filesystem::path(home->home), home->client_data_dir,
                                       ack_dir, stop_requested, slot});
  });
  if (auto observer =
          request.hooks.post_spawn ? request.hooks.post_spawn : supervision.post_spawn_observer()) {
    // By now the snapshot exists, so the post-spawn observer sees its directory.
    probe.snapshot_dir = snapshot_dir(root, id);
    (*observer)(probe);
  }

  supervise::ReapCtx reap{*store,
                          root,
                          id,
                          game,
                          channel,
                          version.digest,
                          version.generation,
                          *watch,
                          stop_requested,
                          readiness_timed_out,
                          ready,
                          supervision.live(),
                          supervision.owner_state(),
                          supervision.timings().reap,
                          [ack_dir, expected = AckPayload{game, channel, version.digest, *nonce}] {
                            return acknowledged(ack_dir, expected);
                          }};
  // If the reaper cannot start, the child entry is dropped first. The child is killed only when
  // this function holds the last reference to `slot`; otherwise the handle is left alone and only
  // a warning is logged.
  if (!supervise::start_reaper(std::move(reap), slot)) {
    const auto drop_child = [&] {
      supervision.live()->children.with([&](auto& children) { children.erase(id); });
    };
    drop_child();
    if (slot.use_count() == 1) {
      std::lock_guard slot_lock(slot->mutex);
      if (slot->child) kill_and_collect(*slot->child);
    } else {
      spdlog::warn("reaper-spawn failure left an unreclaimable handle for {}",
                   supervise::short_id(id));
    }
    forget_launch();
    drop_child();
    if (auto state = supervision.state_locked()) (*state)->instances.erase(id);
    std::error_code ec;
    std::filesystem::remove(record_file, ec);
    return io_error("reaper spawn failed");
  }

  // The nonce, ack dir and shared flags go to the readiness wait, whose result is the launch's
  // response.
  return wait_readiness(
      supervision, ReadinessWait{params, version.digest, id, request.started_at, pid, *identity,
                                 *nonce, ack_dir, ready, readiness_timed_out, request.readiness});
}

}  // namespace launcher::launch
