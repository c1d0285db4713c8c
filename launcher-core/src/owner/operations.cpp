/*
 * Implements the operation table and the parameter hash that decides whether two requests are the
 * same. start looks up the (command, id) key under the table mutex, first among running and then
 * among finished operations. It returns a join, a conflict, or a LeaderGuard with a fresh
 * SharedOutcome. The guard later settles or abandons: it removes the key from the running map and
 * fills the outcome so that joiners wake. run_once ties these steps together around the caller's
 * work.
 */
#include "owner/operations.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "codec/sink.hpp"

namespace launcher::owner {
namespace {

constexpr std::string_view operation_id_key = "operation_id";
constexpr std::string_view commands_with_own_id[] = {
    "launch", "install_update", "apply_self_update", "self_update_health_ping"};

// Joiners that receive an outcome get their own deep copy.
OpOutcome copy_of(const OpOutcome& outcome) {
  // A plain value copy of the variant, so each copy holds its own JSON value.
  return outcome;
}

}  // namespace

OpResult reply_of(const OpOutcome& outcome) {
  if (const auto* ok = std::get_if<Succeeded>(&outcome)) return ok->value;
  if (const auto* failed = std::get_if<Failed>(&outcome)) return std::unexpected(failed->error);
  // Abandoned is the only case left; its operation id goes into the Cancelled error.
  return std::unexpected(CoreError::cancelled(std::get<Abandoned>(outcome).operation_id));
}

std::optional<OpOutcome> SharedOutcome::peek() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

void SharedOutcome::wait_settled() const {
  std::unique_lock lock(mutex_);
  // The predicate covers a fill that came before the wait and also spurious wakeups.
  filled_.wait(lock, [&] { return outcome_.has_value(); });
}

void SharedOutcome::fill(OpOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
  }
  filled_.notify_all();
}

LeaderGuard::LeaderGuard(LeaderGuard&& other) noexcept
    : key_(std::exchange(other.key_, std::nullopt)),
      table_(std::move(other.table_)),
      outcome_(std::move(other.outcome_)) {}

LeaderGuard::~LeaderGuard() {
  auto key = std::exchange(key_, std::nullopt);
  if (!key) return;
  {
    std::lock_guard lock(table_->mutex_);
    // The key is erased and nothing goes into completed_, so the next request with this key leads
    // afresh.
    table_->active_.erase(*key);
  }
  outcome_->fill(Abandoned{key->second});
}

void LeaderGuard::settle(std::uint64_t params_hash, OpOutcome outcome) && {
  auto key = std::exchange(key_, std::nullopt);
  if (!key) return;
  {
    std::lock_guard lock(table_->mutex_);
    table_->active_.erase(*key);
    // Trimming before the push keeps at most completed_operations_kept records; the 501st settle
    // drops the oldest one.
    while (table_->completed_.size() >= completed_operations_kept) {
      table_->completed_.pop_front();
    }
    table_->completed_.emplace_back(*key,
                                    OperationTable::CompletedOp{copy_of(outcome), params_hash});
  }
  // Filled outside the table lock; joiners get this outcome while completed_ keeps its own copy.
  outcome_->fill(std::move(outcome));
}

std::shared_ptr<OperationTable> OperationTable::create() {
  return std::make_shared<OperationTable>(LeaderAdmission{});
}

std::shared_ptr<OperationTable> OperationTable::with_leader_admission(LeaderAdmission hook) {
  return std::make_shared<OperationTable>(std::move(hook));
}

StartResult OperationTable::start(const std::string& command, const std::string& operation_id,
                                  std::uint64_t params_hash) {
  OperationKey key{command, operation_id};
  std::lock_guard lock(mutex_);
  if (auto it = active_.find(key); it != active_.end()) {
    // The same key with the same hash joins; a different hash is refused, whether the operation is
    // running or finished.
    if (it->second.params_hash == params_hash) return JoinRunning{it->second.outcome};
    return ParamsConflict{};
  }
  // A linear scan of at most 500 records, reached only when no active operation has the key.
  for (const auto& [done_key, done] : completed_) {
    if (done_key != key) continue;
    if (done.params_hash == params_hash) return JoinFinished{copy_of(done.outcome)};
    return ParamsConflict{};
  }
  // The hook runs only for a new leader, before the key is registered, and still under mutex_.
  if (leader_admission_) leader_admission_(command, operation_id);
  auto outcome = std::make_shared<SharedOutcome>();
  active_.emplace(key, ActiveOp{outcome, params_hash});
  // shared_from_this needs the table to be owned by a shared_ptr, as create and
  // with_leader_admission make it.
  return Lead{LeaderGuard(std::move(key), shared_from_this(), std::move(outcome))};
}

OpResult OperationTable::run_once(const std::string& command, const std::string& operation_id,
                                  std::uint64_t params_hash,
                                  const std::function<OpResult()>& work) {
  auto started = start(command, operation_id, params_hash);
  if (auto* lead = std::get_if<Lead>(&started)) {
    // work runs without the table lock; if it throws, the guard's destructor abandons the
    // operation.
    OpResult result = work();
    OpOutcome outcome = result ? OpOutcome(Succeeded{*result}) : OpOutcome(Failed{result.error()});
    std::move(lead->guard).settle(params_hash, std::move(outcome));
    return result;
  }
  if (auto* running = std::get_if<JoinRunning>(&started)) {
    auto outcome = running->outcome->peek();
    if (!outcome) {
      // wait_settled returns only after the outcome is filled, so the second peek always has a
      // value.
      running->outcome->wait_settled();
      outcome = running->outcome->peek();
    }
    return reply_of(*outcome);
  }
  if (auto* finished = std::get_if<JoinFinished>(&started)) return reply_of(finished->outcome);
  return std::unexpected(conflict(command, operation_id));
}

CoreError OperationTable::conflict(const std::string& command, const std::string& operation_id) {
  return CoreError::conflict(fmt::format(
      "operation_id '{}' for command '{}' already used with different request parameters",
      operation_id, command));
}

std::uint64_t canonical_params_hash(const nlohmann::ordered_json& params) {
  std::string text;
  codec::TextSink sink(text);
  if (params.is_object() && params.contains(operation_id_key)) {
    // The last member takes the removed member's place; the others keep their order.
    std::vector<std::pair<std::string, const nlohmann::ordered_json*>> members;
    // For example, members a, operation_id, b become a, b, while operation_id, a, b become b, a.
    for (auto it = params.begin(); it != params.end(); ++it) members.emplace_back(it.key(), &*it);
    auto removed = std::find_if(members.begin(), members.end(),
                                [](const auto& m) { return m.first == operation_id_key; });
    *removed = members.back();
    members.pop_back();
    nlohmann::ordered_json copy = nlohmann::ordered_json::object();
    for (const auto& [key, value] : members) copy[key] = *value;
    sink.json(copy);
  } else {
    sink.json(params);
  }
  text.push_back(static_cast<char>(0xFF));

  // Fetched once per process and reused by every later call.
  static EVP_MAC* const siphash = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  // SipHash is in OpenSSL's default provider; without it the library is broken.
  if (siphash == nullptr) std::abort();
  const std::array<unsigned char, 16> zero_key{};
  unsigned int c_rounds = 1, d_rounds = 3;
  std::size_t size = 8;
  const OSSL_PARAM settings[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(siphash);
  std::array<unsigned char, 8> out{};
  std::size_t written = 0;
  const bool ok =
      ctx != nullptr && EVP_MAC_init(ctx, zero_key.data(), zero_key.size(), settings) &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) &&
      EVP_MAC_final(ctx, out.data(), &written, out.size()) && written == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) std::abort();
  std::uint64_t value = 0;
  // The eight output bytes are read little-endian, with out[0] lowest, so bytes 01 00 00 00 00 00
  // 00 00 give 1.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[static_cast<std::size_t>(i)];
  return value;
}

bool carries_own_operation_id(std::string_view command) {
  for (auto c : commands_with_own_id) {
    if (c == command) return true;
  }
  return false;
}

std::optional<std::string> inner_operation_id(std::string_view command,
                                              const nlohmann::ordered_json& params) {
  if (!carries_own_operation_id(command) || !params.is_object()) return std::nullopt;
  const auto it = params.find(operation_id_key);
  // A missing id or one that is not a string counts as none.
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void apply_effective_operation_id(std::string_view command, nlohmann::ordered_json& params,
                                  const std::optional<std::string>& effective) {
  if (!effective || !carries_own_operation_id(command) || !params.is_object()) return;
  auto it = params.find(operation_id_key);
  // A string id already present wins over the effective one.
  if (it != params.end() && it->is_string()) return;
  // operator[] appends a missing key at the end of the ordered object and overwrites a non-string
  // value in place.
  params[std::string(operation_id_key)] = *effective;
}

}  // namespace launcher::owner
