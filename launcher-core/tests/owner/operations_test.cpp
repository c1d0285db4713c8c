/*
 * Tests operation bookkeeping: a hash of request parameters that leaves out operation_id, the
 * rules for reading and filling in that id, and OperationTable, which runs each command and id
 * pair once. run_once and start look up the pair: a new pair makes the caller the leader, and a
 * running one with the same parameter hash is joined through its shared outcome. A finished one
 * answers from its record, and reuse with a different hash is a conflict. An abandoned leader
 * cancels its joiners and frees the key, and the oldest finished record is dropped once 500 are
 * kept.
 */
#include "owner/operations.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace launcher::owner {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// An independent SipHash-1-3 (zero key) to check the library's configuration against.
std::uint64_t reference_siphash13(std::string_view data) {
  // Rotation is only called with shifts from 13 to 32, so the 64 - b shift never reaches 64.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  // With a zero key the state starts as the bare initialization constants, with no key mixed in.
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  // One SipRound: add, rotate and xor steps across the four state words.
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  const std::size_t n = data.size();
  std::size_t i = 0;
  // Each full 8-byte block is read little-endian and gets one round between the two xors, the "1"
  // of 1-3.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(data[i + k]);
    v3 ^= m, round(), v0 ^= m;
  }
  // The final word holds the leftover bytes little-endian, with the input length's low byte on
  // top; for a 5-byte input that top byte is 0x05.
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t k = 0; i + k < n; ++k) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
  }
  v3 ^= last, round(), v0 ^= last;
  // Finalization xors 0xff into the state and runs three rounds, the "3" of 1-3.
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(CanonicalParamsHashTest, IsSipHashOfTheCompactTextAndAnEndMarker) {
  for (const auto* text :
       {R"({"game":"ostrel","channel":"live"})", "null", "[1,2.5,\"x\"]", "{}"}) {
    const auto value = json::parse(text);
    // The hashed bytes are the compact dump, identical to these space-free texts because
    // ordered_json keeps key order, followed by one 0xff byte.
    EXPECT_EQ(canonical_params_hash(value), reference_siphash13(std::string(text) + "\xff"))
        << text;
  }
}

TEST(CanonicalParamsHashTest, OperationIdIsReplacedByTheLastMember) {
  const auto with_id = json::parse(R"({"a":1,"operation_id":"x","b":2,"c":3})");
  // The top-level operation_id is removed by moving the last member c into its place, so the hash
  // is taken over {"a":1,"c":3,"b":2}.
  EXPECT_EQ(canonical_params_hash(with_id), reference_siphash13(R"({"a":1,"c":3,"b":2})"
                                                                "\xff"));
  EXPECT_EQ(canonical_params_hash(json::parse(R"({"a":1,"operation_id":"y"})")),
            canonical_params_hash(json::parse(R"({"a":1})")));
  // Key order is part of the hashed text, so the same members in another order hash differently.
  EXPECT_NE(canonical_params_hash(json::parse(R"({"a":1,"b":2})")),
            canonical_params_hash(json::parse(R"({"b":2,"a":1})")));
  // Nested ids count.
  EXPECT_NE(canonical_params_hash(json::parse(R"({"a":{"operation_id":"1"}})")),
            canonical_params_hash(json::parse(R"({"a":{"operation_id":"2"}})")));
}

TEST(OperationIdsTest, InnerIdOnlyForTheFourCommandsAndStrings) {
  const auto p = json::parse(R"({"operation_id":"op"})");
  // Only some commands carry an inner id: launch and self_update_health_ping do, while
  // cancel_operation does not.
  EXPECT_EQ(inner_operation_id("launch", p), "op");
  EXPECT_EQ(inner_operation_id("self_update_health_ping", p), "op");
  EXPECT_EQ(inner_operation_id("cancel_operation", p), std::nullopt);
  // Only a string counts: null gives nullopt, an empty string is returned as it is, and a
  // non-object has no id.
  EXPECT_EQ(inner_operation_id("launch", json::parse(R"({"operation_id":null})")), std::nullopt);
  EXPECT_EQ(inner_operation_id("launch", json::parse(R"({"operation_id":""})")), "");
  EXPECT_EQ(inner_operation_id("launch", json::parse(R"(["operation_id"])")), std::nullopt);
}

TEST(OperationIdsTest, EffectiveIdIsAppendedOrReplacedInPlace) {
  auto missing = json::parse(R"({"game":"ostrel","profile":"main"})");
  // A missing id is appended after the existing members.
  apply_effective_operation_id("launch", missing, "x");
  EXPECT_EQ(missing.dump(), R"({"game":"ostrel","profile":"main","operation_id":"x"})");
  auto null_id = json::parse(R"({"operation_id":null,"game":"ostrel"})");
  // A null id is overwritten where it stands, so the member order is kept.
  apply_effective_operation_id("install_update", null_id, "x");
  EXPECT_EQ(null_id.dump(), R"({"operation_id":"x","game":"ostrel"})");
  auto own = json::parse(R"({"operation_id":"mine"})");
  // A string id that is already present wins over the effective one.
  apply_effective_operation_id("launch", own, "x");
  EXPECT_EQ(own.dump(), R"({"operation_id":"mine"})");
  auto other = json::parse(R"({"game":"ostrel"})");
  // A command without an inner id, or a nullopt effective id, leaves the params untouched.
  apply_effective_operation_id("get_settings", other, "x");
  apply_effective_operation_id("launch", other, std::nullopt);
  EXPECT_EQ(other.dump(), R"({"game":"ostrel"})");
}

TEST(OperationTableTest, ConcurrentSameRequestsRunOnce) {
  auto table = OperationTable::create();
  std::atomic<int> runs = 0;
  std::latch started(1);
  std::latch release(1);
  std::vector<OpResult> results(4);
  std::vector<std::thread> threads;
  // The first thread becomes leader and blocks inside its work until release, so the other three
  // callers arrive while it is still running.
  threads.emplace_back([&] {
    results[0] = table->run_once("launch", "op", 7, [&]() -> OpResult {
      ++runs;
      started.count_down();
      release.wait();
      return json{{"ok", 1}};
    });
  });
  started.wait();
  for (int i = 1; i < 4; ++i) {
    threads.emplace_back([&, i] {
      results[i] = table->run_once("launch", "op", 7, [&]() -> OpResult {
        ++runs;
        return json();
      });
    });
  }
  // The short sleep gives the joiners time to enter run_once before the leader finishes; runs
  // staying at 1 shows their closures never run.
  std::this_thread::sleep_for(20ms);
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  for (const auto& r : results) EXPECT_EQ(r, OpResult(json{{"ok", 1}}));
  // After it finished: answered from the record without running.
  EXPECT_EQ(table->run_once("launch", "op", 7, [&]() -> OpResult { return ++runs, json(); }),
            OpResult(json{{"ok", 1}}));
  EXPECT_EQ(runs, 1);
}

TEST(OperationTableTest, ReusedIdWithOtherParamsConflictsRunningOrFinished) {
  auto table = OperationTable::create();
  // Parameter hash 1 is registered first; reusing op with hash 2 is refused while the leader runs
  // and again after it settles.
  const auto expected = std::unexpected(CoreError::conflict(
      "operation_id 'op' for command 'launch' already used with different request parameters"));
  auto started = table->start("launch", "op", 1);
  ASSERT_TRUE(std::holds_alternative<Lead>(started));
  EXPECT_EQ(table->run_once("launch", "op", 2, [] { return OpResult(json()); }),
            OpResult(expected));
  // settle takes the parameter hash along with the outcome and consumes the moved-out guard.
  std::move(std::get<Lead>(started).guard).settle(1, Succeeded{json(1)});
  EXPECT_EQ(table->run_once("launch", "op", 2, [] { return OpResult(json()); }),
            OpResult(expected));
  // The same id under another command is another operation.
  EXPECT_EQ(table->run_once("install_update", "op", 2, [] { return OpResult(json(5)); }),
            OpResult(json(5)));
}

TEST(OperationTableTest, FailuresAreRecordedLikeSuccesses) {
  auto table = OperationTable::create();
  int runs = 0;
  const auto fail = [&]() -> OpResult {
    ++runs;
    return std::unexpected(CoreError::not_found("game", "x"));
  };
  // A failure is recorded and replayed just like a success, so the second call does not run the
  // work.
  EXPECT_EQ(table->run_once("launch", "op", 1, fail), table->run_once("launch", "op", 1, fail));
  EXPECT_EQ(runs, 1);
}

TEST(OperationTableTest, OldestRecordIsPushedOutAfterFiveHundred) {
  auto table = OperationTable::create();
  int runs = 0;
  const auto work = [&]() -> OpResult { return json(++runs); };
  // Ids 0 through 500 make 501 finished operations, one more than the table keeps.
  for (int i = 0; i <= 500; ++i) table->run_once("launch", std::to_string(i), 0, work);
  EXPECT_EQ(runs, 501);
  // The newest record still answers without running, while id 0 was pushed out and runs again,
  // giving 502.
  EXPECT_EQ(table->run_once("launch", "500", 0, work), OpResult(json(501)));
  EXPECT_EQ(table->run_once("launch", "0", 0, work), OpResult(json(502)));
}

TEST(OperationTableTest, AbandonedLeaderCancelsJoinersAndFreesTheKey) {
  auto table = OperationTable::create();
  auto started = table->start("install_update", "op", 3);
  ASSERT_TRUE(std::holds_alternative<Lead>(started));
  // Both join before the leader goes, however late their threads get to run.
  std::vector<std::shared_ptr<SharedOutcome>> joins;
  // Both starts happen on this thread while the leader's guard is alive, so both are joins rather
  // than new leads.
  for (int i = 0; i < 2; ++i) {
    auto join = table->start("install_update", "op", 3);
    ASSERT_TRUE(std::holds_alternative<JoinRunning>(join));
    joins.push_back(std::get<JoinRunning>(join).outcome);
  }
  std::vector<OpResult> joined(2);
  std::vector<std::thread> joiners;
  for (int i = 0; i < 2; ++i) {
    joiners.emplace_back([&, i] {
      joins[i]->wait_settled();
      joined[i] = reply_of(*joins[i]->peek());
    });
  }
  { auto abandoned = std::move(std::get<Lead>(started).guard); }
  for (auto& t : joiners) t.join();
  for (const auto& r : joined) EXPECT_EQ(r, OpResult(std::unexpected(CoreError::cancelled("op"))));
  // The abandoned key is free again, so a later run_once leads and runs fresh work.
  EXPECT_EQ(table->run_once("install_update", "op", 3, [] { return OpResult(json(9)); }),
            OpResult(json(9)));
}

TEST(OperationTableTest, LeaderAdmissionHookSeesOnlyLeaders) {
  std::vector<std::string> seen;
  // The hook receives the command and id each time a caller becomes leader.
  auto table =
      OperationTable::with_leader_admission([&](const std::string& command, const std::string& id) {
        seen.push_back(command + "/" + id);
      });
  table->run_once("install_update", "a", 0, [] { return OpResult(json()); });
  // The repeat of install_update with id a is answered from its record, so the hook sees that pair
  // only once.
  table->run_once("install_update", "a", 0, [] { return OpResult(json()); });
  table->run_once("launch", "b", 0, [] { return OpResult(json()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"install_update/a", "launch/b"}));
}

}  // namespace
}  // namespace launcher::owner
