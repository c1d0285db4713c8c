// The authority gate: the daemon's one answer to whether it may still act on its data root.
//
// Authority ends once and for good (`fence`): when the lock watchdog finds the lock file lost,
// when a cooperative shutdown or a self-update handoff takes over, or when the daemon stops.
// Every piece of authoritative work is admitted with `enter` and holds its `GateGuard` until it
// ends; the guard counts it as in flight and keeps the owner lock file open, so the lock outlives
// every other holder while admitted work runs. Counting before the second look at the flag makes
// "fence, then wait for in-flight to reach 0" wait for exactly the work admitted before the fence.
// The settle lock serialises the short decisions that end authority (a cooperative shutdown
// against an upgrade child's finalization).
//
// Shared by reference count; every operation is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "api/envelope.hpp"
#include "owner/lock.hpp"

namespace launcher::owner {

class AuthorityGate;

// One admitted piece of work. Move-only; wrap it in a shared pointer to let several holders
// share it (the count drops when the last lets go).
class GateGuard {
 public:
  GateGuard(GateGuard&&) noexcept = default;
  GateGuard& operator=(GateGuard&&) noexcept = default;
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;
  ~GateGuard();

 private:
  friend class AuthorityGate;
  GateGuard(std::shared_ptr<AuthorityGate> gate, std::shared_ptr<LockFile> lock_file)
      : gate_(std::move(gate)), lock_file_(std::move(lock_file)) {}

  std::shared_ptr<AuthorityGate> gate_;
  std::shared_ptr<LockFile> lock_file_;
};

class AuthorityGate : public std::enable_shared_from_this<AuthorityGate> {
 public:
  // An authoritative gate with nothing in flight that keeps only a weak reference to the file.
  static std::shared_ptr<AuthorityGate> create(const std::shared_ptr<LockFile>& lock_file);

  // Whether the daemon is still authoritative; no admission.
  bool pre_check() const { return authoritative_.load(); }
  // A guard, or none when fenced or when every owner of the lock file has let it go.
  std::optional<GateGuard> enter();
  // Ends authority; true only for the first call.
  bool fence() { return authoritative_.exchange(false); }
  std::uint64_t in_flight() const { return in_flight_.load(); }
  // Holds the settle lock until the returned lock is dropped.
  std::unique_lock<std::mutex> settle_guard() { return std::unique_lock(settle_); }

  explicit AuthorityGate(const std::shared_ptr<LockFile>& lock_file) : lock_file_(lock_file) {}

 private:
  friend class GateGuard;

  std::weak_ptr<LockFile> lock_file_;
  std::atomic<std::uint64_t> in_flight_ = 0;
  std::mutex settle_;
  std::atomic<bool> authoritative_ = true;
};

// The answer to work the gate refuses: success false, the given operation id, no data, and
// `LockError` "owner authority lost or shutting down".
api::ResponseEnvelope<nlohmann::ordered_json> lock_lost_envelope(
    std::optional<std::string> operation_id);

}  // namespace launcher::owner
