// The unserved gap of the launcher's own update, between real processes on short (scaled)
// timings: generation A serves a data root and is asked to apply B's release (served and signed
// by a local HTTPS server); the gap runs from the moment A's discovery file is withdrawn to the
// first moment B answers a command that its readiness-only start refuses ("list_games" on a
// fresh proven connection). One run; in milliseconds:
// - gap_ms: the whole gap;
// - b_published_ms: from the withdrawal to B's discovery file (B answers readiness queries);
// - b_committed_ms, b_finalized_ms: from the withdrawal to B's journal writes of the commit and
//   of the finalisation;
// - apply_ms: the whole `apply_self_update` as A's client sees it, staging included.
// The scaled readiness B must prove before it commits (2 s here, 15 s in the system) is part of
// the gap by design; everything else in it is the handoff's own cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "api/games.hpp"
#include "api/selfupdate.hpp"
#include "client/session.hpp"
#include "support/handoff_kill.hpp"
#include "support/handoff_world.hpp"

namespace {

using namespace launcher;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using app::testing::generation_a;
using app::testing::generation_b;

constexpr double gap_timing_scale = 0.1;
constexpr std::string_view gap_flavor = "public";

double millis_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

bool answers_every_command(const std::filesystem::path& root) {
  client::ClientTimings quick;
  quick.session_connect = 200ms;
  auto session = client::OwnerSession::connect(root, std::string(gap_flavor), quick);
  if (!session) return false;
  return (*session)
      ->invoke_once<api::ListGamesResponse>("list_games", std::nullopt,
                                            nlohmann::ordered_json::object())
      .has_value();
}

void BM_HandoffUnservedGap(benchmark::State& state) {
  app::testing::publish_launcher_release(generation_b());
  app::testing::HandoffRoot root(gap_timing_scale);
  auto parent = root.start_daemon(generation_a(), "parent");
  const auto published = app::testing::published_owner(root.path());
  if (!parent || !published || published->pid != parent->pid()) {
    state.SkipWithError("generation A did not come up");
    return;
  }
  const pid_t parent_pid = parent->pid();
  for (auto _ : state) {
    const auto asked = Clock::now();
    auto apply = std::async(std::launch::async, [&] {
      auto session = client::OwnerSession::connect(root.path(), std::string(gap_flavor));
      if (!session) return false;
      auto answered = (*session)->invoke_once<api::ApplySelfUpdateResponse>(
          "apply_self_update", std::nullopt, api::ApplySelfUpdateRequest{});
      return answered && answered->state == "applying";
    });

    // Polled every millisecond on this thread: the withdrawal, then B's steps.
    std::optional<Clock::time_point> withdrawn, b_published, committed, finalized, serving;
    const auto until = Clock::now() + 120s;
    while (!serving && Clock::now() < until) {
      const auto now = Clock::now();
      const auto owner = app::testing::published_owner(root.path());
      if (!withdrawn && (!owner || owner->pid != parent_pid)) withdrawn = now;
      if (withdrawn && !b_published && owner && owner->pid != parent_pid) b_published = now;
      auto note_journal = [&](Clock::time_point at) {
        if (!withdrawn || (committed && finalized)) return;
        if (const auto journal = app::testing::journal_of(root.path());
            journal && journal->state == "activation_complete") {
          if (!committed) committed = at;
          if (!finalized && !journal->bound_triple()) finalized = at;
        }
      };
      note_journal(now);
      if (b_published && answers_every_command(root.path())) {
        serving = Clock::now();
        note_journal(*serving);  // B finalises just before it serves every command
      }
      std::this_thread::sleep_for(1ms);
    }
    const bool applied = apply.get();
    const auto answered = Clock::now();
    if (!serving || !applied || !withdrawn || !committed || !finalized) {
      const auto journal = app::testing::journal_of(root.path());
      const std::string why =
          std::string("the handoff did not complete: ") + (applied ? "applying" : "no applying") +
          (serving ? "" : ", B never served") + (withdrawn ? "" : ", never withdrawn") +
          (committed ? "" : ", never committed") + (finalized ? "" : ", never finalized") +
          (journal ? "; journal " + journal->state + " " + journal->failure_reason.value_or("")
                   : "");
      state.SkipWithError(why.c_str());
      break;
    }
    state.counters["gap_ms"] = millis_between(*withdrawn, *serving);
    state.counters["b_published_ms"] = millis_between(*withdrawn, *b_published);
    state.counters["b_committed_ms"] = millis_between(*withdrawn, *committed);
    state.counters["b_finalized_ms"] = millis_between(*withdrawn, *finalized);
    state.counters["apply_ms"] = millis_between(asked, answered);
  }
  app::testing::kill_processes_of_root(root.path());
}
BENCHMARK(BM_HandoffUnservedGap)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
