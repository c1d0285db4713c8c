/*
 * Downloads a list of artifacts on a small pool of threads that share one `WorkerStage`. Each
 * worker takes the next artifact under `queue_mutex` and stages it with
 * `stage_artifact_reporting`. That writes "<name>~part" through `fetch_verified` and commits it
 * under the artifact's name. The first failure is kept in `first_error` and raises `stop`, which
 * every transfer watches. The calling thread waits on `changed`, copying the run's cancel flag
 * into `stop` at least every 20 ms, until every started thread has called `finish`, and then joins
 * them all.
 */
#include "install/artifact_workers.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "catalog/file_names.hpp"
#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "install/io_err.hpp"
#include "install/request_checks.hpp"
#include "install/staged_commit.hpp"
#include "install/staging_tree.hpp"
#include "saturating.hpp"

namespace launcher::install {
namespace {

// How often the waiting caller looks at the run's cancel flag to pass it on to the workers.
constexpr auto cancel_poll = std::chrono::milliseconds(20);

// The workers' shared state for one stage.
struct WorkerStage {
  // Borrowed from the caller and read only. `total` is the saturating sum of the pending sizes,
  // used as the denominator for progress.
  std::span<const catalog::Artifact* const> pending;
  std::uint64_t total = 0;

  std::mutex queue_mutex;
  // Only grows, under `queue_mutex`, so each artifact is handed to exactly one worker.
  std::size_t next = 0;

  std::mutex done_mutex;
  // Summed progress. Its mutex also serialises calls to the progress hook.
  std::uint64_t done = 0;

  // Raised by the first failure, or passed on from the run's cancel flag.
  std::atomic<bool> stop = false;
  std::mutex result_mutex;
  std::condition_variable changed;
  std::optional<CoreError> first_error;
  // Compared with the number of threads started; the caller stops waiting when the two match.
  std::size_t finished_workers = 0;

  const catalog::Artifact* take() {
    const std::lock_guard lock(queue_mutex);
    if (next == pending.size()) return nullptr;
    return pending[next++];
  }

  // Keeps only the first error. A later one, such as the cancel a worker reports after seeing
  // `stop`, does not replace it.
  void finish(std::optional<CoreError> error) {
    {
      const std::lock_guard lock(result_mutex);
      if (error && !first_error) {
        first_error = std::move(error);
        stop.store(true);
      }
      ++finished_workers;
    }
    changed.notify_all();
  }
};

void run_worker(WorkerStage& stage, const InstallStore& store, const ArtifactFetch& fetcher,
                const files::CapDir& staging, const InstallOpts& opts) {
  for (;;) {
    // A worker that sees `stop` reports Cancelled, which stays hidden when a real error is already
    // recorded.
    if (opts.cancelled() || stage.stop.load()) {
      return stage.finish(CoreError::cancelled(opts.operation_id));
    }
    const catalog::Artifact* artifact = stage.take();
    if (artifact == nullptr) return stage.finish(std::nullopt);
    std::optional<DownloadProgress> reporter;
    if (opts.on_progress && *opts.on_progress) {
      // The hook reports a cumulative count for one transfer, so `last` turns it into a delta.
      // Reports of 100 then 250 add 100 then 150, and a lower report adds 0.
      auto last = std::make_shared<std::atomic<std::uint64_t>>(0);
      reporter.emplace([&stage, &opts, last](std::uint64_t now_done, std::uint64_t) {
        const std::lock_guard lock(stage.done_mutex);
        const std::uint64_t previous = last->exchange(now_done);
        stage.done = saturating_add(stage.done, now_done >= previous ? now_done - previous : 0);
        (*opts.on_progress)(stage.done, stage.total);
      });
    }
    // Passing `stage.stop` lets a failure in one worker halt the transfers of the others.
    auto staged = stage_artifact_reporting(store, fetcher, staging, *artifact, opts, stage.stop,
                                           reporter ? &*reporter : nullptr);
    if (!staged) return stage.finish(std::move(staged.error()));
  }
}

}  // namespace

std::string part_name(std::string_view name) {
  return std::string(name) + "~part";
}

CoreError runtime_failed(std::string_view what) {
  return CoreError::io(fmt::format("install runtime failed: {}", what));
}

std::expected<void, CoreError> stage_artifact_reporting(
    const InstallStore& store, const ArtifactFetch& fetcher, const files::CapDir& staging,
    const catalog::Artifact& artifact, const InstallOpts& opts, const std::atomic<bool>& stop,
    const DownloadProgress* progress) {
  if (auto named = catalog::validate_artifact_name(artifact.name); !named) {
    return std::unexpected(invalid_arg(named.error().message()));
  }
  const std::string part = part_name(artifact.name);
  if (auto made = make_staged_parents(staging, part); !made) return std::unexpected(made.error());
  auto file = files::create_new_file(staging, part);
  if (!file) {
    // An entry already at "<name>~part" is refused and left in place, not overwritten.
    if (file.error().kind() == files::IoErrorKind::AlreadyExists) {
      return std::unexpected(invalid_arg("artifact escapes its staging root: " + artifact.name));
    }
    return std::unexpected(io_err("staged file create failed", file.error()));
  }
  const DownloadTarget target{artifact.name, artifact.url, artifact.sha256, artifact.size};
  auto fetched = fetch_verified(fetcher, target, stop, opts.operation_id, file->get(), progress);
  // The part file is closed before it is either removed or committed.
  file->reset();
  if (!fetched) {
    (void)files::remove_file(staging, part);
    return fetched;
  }
  return commit_staged_file(store, staging, part, artifact.name);
}

std::expected<void, CoreError> stage_artifacts_together(
    const InstallStore& store, const ArtifactFetch& fetcher, const files::CapDir& staging,
    std::span<const catalog::Artifact* const> pending, const InstallOpts& opts) {
  if (pending.empty()) return {};
  WorkerStage stage;
  stage.pending = pending;
  for (const auto* artifact : pending) stage.total = saturating_add(stage.total, artifact->size);

  std::vector<std::thread> threads;
  // Starts at most `artifact_workers` threads, and never more than there are artifacts.
  const std::size_t count = std::min(artifact_workers, pending.size());
  threads.reserve(count);
  std::optional<CoreError> start_failure;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      // The lambda captures `stage` and the other locals by reference. They outlive the threads
      // because every thread is joined before this function returns.
      threads.emplace_back([&] {
        pthread_setname_np(pthread_self(), "install-worker");
        try {
          run_worker(stage, store, fetcher, staging, opts);
        } catch (const std::exception& e) {
          stage.finish(runtime_failed(e.what()));
        } catch (...) {
          stage.finish(runtime_failed("unknown exception"));
        }
      });
    } catch (const std::exception& e) {
      // If a thread fails to start, the ones already running are stopped. The wait below counts
      // only the threads that were actually created.
      start_failure = runtime_failed(e.what());
      break;
    }
  }
  if (start_failure) {
    {
      const std::lock_guard lock(stage.result_mutex);
      if (!stage.first_error) stage.first_error = std::move(start_failure);
    }
    stage.stop.store(true);
  }
  {
    std::unique_lock lock(stage.result_mutex);
    // `wait_for` wakes every 20 ms even without a notify, so the run's cancel flag is polled while
    // workers block.
    while (stage.finished_workers < threads.size()) {
      if (opts.cancelled()) stage.stop.store(true);
      stage.changed.wait_for(lock, cancel_poll);
    }
  }
  // Every worker has already called `finish`, so these joins only wait for the threads to exit.
  for (auto& thread : threads) thread.join();
  if (stage.first_error) return std::unexpected(std::move(*stage.first_error));
  return {};
}

}  // namespace launcher::install
