// Process operations answered from tables, for self-update steps under a simulated clock: live
// identities by pid, which pids have ended or hide their identity, what a spawn starts, and what a
// cooperative shutdown request answers.
// Records what it is asked. No process is touched. One thread at a time.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "selfupdate/process_ops.hpp"

namespace launcher::testing {

class FakeProcessOps final : public selfupdate::ProcessOps {
 public:
  std::uint8_t platform = selfupdate::cooperative_platform;
  std::map<std::uint32_t, platform::ProcessIdentity> live;
  // Pids whose exit `poll_exit` reports (in addition to pids not in `live`).
  std::set<std::uint32_t> ended;
  // The answer of the bound cooperative request: true = not accepted. Called with the pid.
  std::function<bool(std::uint32_t)> cooperative = [](std::uint32_t) { return true; };
  // Pids that run but whose identity cannot be read.
  std::set<std::uint32_t> uninspectable;
  // The pid a spawn pretends to start (put it in `live` to make it inspectable); none fails the
  // spawn. The environment of every spawn is recorded.
  std::optional<std::uint32_t> spawn_pid;
  std::vector<selfupdate::EnvPairs> spawned;
  // Runs at every `poll_exit` before it answers: where a test lets the world move on.
  std::function<void()> on_poll_exit = [] {};
  std::vector<std::uint32_t> cooperative_requests;
  mutable std::vector<std::uint32_t> queried;
  std::vector<std::uint32_t> killed;

  void add_live(std::uint32_t pid, const selfupdate::ChildProcessIdentity& identity) {
    live[pid] = {identity.process_start_time_nanos, identity.boot_identity};
  }

  std::uint8_t signal_platform() const override { return platform; }
  std::optional<platform::ProcessIdentity> query(std::uint32_t pid) const override {
    queried.push_back(pid);
    if (uninspectable.contains(pid)) return std::nullopt;
    auto found = live.find(pid);
    if (found == live.end()) return std::nullopt;
    return found->second;
  }
  std::expected<std::uint32_t, CoreError> spawn_probe(const std::filesystem::path&,
                                                      const selfupdate::EnvPairs& env) override {
    if (!spawn_pid) return std::unexpected(CoreError::io("fake process ops spawn nothing"));
    spawned.push_back(env);
    return *spawn_pid;
  }
  std::optional<selfupdate::ProcessEnd> poll_exit(std::uint32_t pid) override {
    on_poll_exit();
    if (uninspectable.contains(pid)) return std::nullopt;
    if (ended.contains(pid) || !live.contains(pid)) return selfupdate::ProcessEnd{true, 0};
    return std::nullopt;
  }
  std::optional<selfupdate::ProcessEnd> wait_exit(std::uint32_t pid,
                                                  selfupdate::Duration) override {
    return poll_exit(pid);
  }
  selfupdate::SignalOutcome signal_bound(std::uint32_t pid, const selfupdate::ChildProcessIdentity&,
                                         std::string_view, std::optional<std::string_view>,
                                         bool revoking) override {
    if (revoking) return selfupdate::SignalOutcome::RefusedCooperative;
    killed.push_back(pid);
    return selfupdate::SignalOutcome::Signaled;
  }
  void request_cooperative_shutdown() override {}
  bool request_cooperative_shutdown_bound(const selfupdate::SelfUpdateLayout&, std::uint32_t pid,
                                          const selfupdate::ChildProcessIdentity&,
                                          std::string_view) override {
    cooperative_requests.push_back(pid);
    return cooperative(pid);
  }
  bool kill_retained(std::uint32_t pid) override {
    killed.push_back(pid);
    return false;
  }
};

}  // namespace launcher::testing
