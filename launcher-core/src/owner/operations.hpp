// The operation table: a request that carries an operation id runs at most once per (command,
// operation id) while the daemon remembers it.
//
// The first request with a key leads and runs its work; a request with the same key and the same
// parameters hash joins: it waits for the running operation's outcome, or receives the recorded
// outcome of a finished one at once; the same key with other parameters is a conflict. Finished
// operations are remembered, oldest first, until 500 newer ones have finished; nothing is
// persisted. A leader that goes away unsettled abandons its operation: joiners get `Cancelled`
// and the key is free again.
//
// Shared by reference count among the server, its connection threads and the leader guards. The
// table's lock is held only for short map and queue work; the leader-admission hook runs under it
// and must be quick and never call back into the table. Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "error.hpp"

namespace launcher::owner {

using OpResult = std::expected<nlohmann::ordered_json, CoreError>;

inline constexpr std::size_t completed_operations_kept = 500;

struct Succeeded {
  nlohmann::ordered_json value;
};
struct Failed {
  CoreError error;
};
struct Abandoned {
  std::string operation_id;
};
using OpOutcome = std::variant<Succeeded, Failed, Abandoned>;

// The reply an outcome gives: the value, the error, or `Cancelled` for an abandoned operation.
OpResult reply_of(const OpOutcome& outcome);

// A cell filled once by the operation's leader; readers peek or wait.
class SharedOutcome {
 public:
  std::optional<OpOutcome> peek() const;
  void wait_settled() const;
  void fill(OpOutcome outcome);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable filled_;
  std::optional<OpOutcome> outcome_;
};

using OperationKey = std::pair<std::string, std::string>;  // (command, operation id)

class OperationTable;

// The one party that runs an operation. Releasing it unsettled abandons the operation.
class LeaderGuard {
 public:
  LeaderGuard(LeaderGuard&& other) noexcept;
  LeaderGuard& operator=(LeaderGuard&&) = delete;
  LeaderGuard(const LeaderGuard&) = delete;
  ~LeaderGuard();

  // Records the outcome (pushing out the oldest record beyond the bound) and wakes the joiners.
  void settle(std::uint64_t params_hash, OpOutcome outcome) &&;

 private:
  friend class OperationTable;
  LeaderGuard(OperationKey key, std::shared_ptr<OperationTable> table,
              std::shared_ptr<SharedOutcome> outcome)
      : key_(std::move(key)), table_(std::move(table)), outcome_(std::move(outcome)) {}

  std::optional<OperationKey> key_;
  std::shared_ptr<OperationTable> table_;
  std::shared_ptr<SharedOutcome> outcome_;
};

struct Lead {
  LeaderGuard guard;
};
struct JoinRunning {
  std::shared_ptr<SharedOutcome> outcome;
};
struct JoinFinished {
  OpOutcome outcome;
};
struct ParamsConflict {};
using StartResult = std::variant<Lead, JoinRunning, JoinFinished, ParamsConflict>;

class OperationTable : public std::enable_shared_from_this<OperationTable> {
 public:
  using LeaderAdmission =
      std::function<void(const std::string& command, const std::string& operation_id)>;

  static std::shared_ptr<OperationTable> create();
  static std::shared_ptr<OperationTable> with_leader_admission(LeaderAdmission hook);

  StartResult start(const std::string& command, const std::string& operation_id,
                    std::uint64_t params_hash);

  // Runs `work` as the leader, or joins, or refuses a reused id. A joiner waits as long as the
  // leader runs.
  OpResult run_once(const std::string& command, const std::string& operation_id,
                    std::uint64_t params_hash, const std::function<OpResult()>& work);

  // `Conflict` "operation_id '{}' for command '{}' already used with different request
  // parameters".
  static CoreError conflict(const std::string& command, const std::string& operation_id);

  explicit OperationTable(LeaderAdmission hook) : leader_admission_(std::move(hook)) {}

 private:
  friend class LeaderGuard;
  struct ActiveOp {
    std::shared_ptr<SharedOutcome> outcome;
    std::uint64_t params_hash;
  };
  struct CompletedOp {
    OpOutcome outcome;
    std::uint64_t params_hash;
  };

  std::mutex mutex_;
  std::map<OperationKey, ActiveOp> active_;
  std::deque<std::pair<OperationKey, CompletedOp>> completed_;
  LeaderAdmission leader_admission_;
};

// SipHash-1-3 under the zero key of the compact text of `params` with a top-level
// "operation_id" taken out (the last member moved into its place), followed by one 0xFF byte.
std::uint64_t canonical_params_hash(const nlohmann::ordered_json& params);

// The commands whose parameter records carry their own operation id.
bool carries_own_operation_id(std::string_view command);

// The operation id inside `params` ("launch", "install_update", "apply_self_update" and
// "self_update_health_ping" only, and only a top-level string member).
std::optional<std::string> inner_operation_id(std::string_view command,
                                              const nlohmann::ordered_json& params);

// Puts the effective id into `params` of those four commands when they carry no string id:
// appended when missing, replaced in place when of another type.
void apply_effective_operation_id(std::string_view command, nlohmann::ordered_json& params,
                                  const std::optional<std::string>& effective);

}  // namespace launcher::owner
