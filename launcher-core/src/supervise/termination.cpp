/*
 * Signals a client's process group only after binding its pid and proving its identity. Pid 0 and
 * 1 are refused, a missing process counts as done, and the leader is signalled once verified. When
 * `member_strategy` is false, member passes follow: up to `member_passes` rounds,
 * `member_pass_pause` apart. Each member is rebound and checked before its signal, and the passes
 * stop at the first round that signals nobody.
 */
#include "supervise/termination.hpp"

#include <fmt/format.h>

#include <thread>
#include <unordered_map>

namespace launcher::supervise {

TerminationResult terminate_bound_group(TerminationAuthority& authority, std::uint32_t pid,
                                        const platform::ProcessIdentity& expected, bool escalate,
                                        const TerminationTimings& timings) {
  if (pid <= 1) return std::string("refusing to signal PID 0/1");
  auto bound = authority.bind(pid);
  if (auto* refusal = std::get_if<std::string>(&bound)) {
    return fmt::format("no termination authority: {}", *refusal);
  }
  // The pid is already gone, so nothing needs signalling.
  if (std::holds_alternative<NoSuchProcess>(bound)) return TerminationDone{};
  const auto& leader = std::get<BoundTarget>(bound);
  if (!authority.verify_leader(leader, expected)) {
    return fmt::format("process identity changed for PID {} (reuse suspected); refusing to signal",
                       pid);
  }
  authority.signal(leader, escalate);
  if (authority.member_strategy()) return TerminationDone{};

  // A member first seen while the leader lived keeps being signalled while its start mark holds;
  // new members are taken on only while the leader lives.
  std::unordered_map<std::uint32_t, std::uint64_t> seen;
  for (int pass = 0; pass < timings.member_passes; ++pass) {
    const bool alive = authority.leader_alive(leader);
    int signalled = 0;
    for (const std::uint32_t member : authority.group_members(pid)) {
      if (member == pid) continue;
      // A member without a start mark cannot be checked for reuse and is skipped.
      const auto mark = authority.process_ticks(member);
      if (!mark) continue;
      if (auto known = seen.find(member); known != seen.end()) {
        if (known->second != *mark) continue;
      } else {
        if (!alive) continue;
        seen.emplace(member, *mark);
      }
      auto member_bound = authority.bind(member);
      auto* target = std::get_if<BoundTarget>(&member_bound);
      if (!target) continue;
      // Re-read after binding: a changed or missing mark means the id was reused in between.
      if (authority.process_ticks(member) != mark) continue;
      if (!authority.verify_member(*target, pid)) continue;
      authority.signal(*target, escalate);
      ++signalled;
    }
    // With the defaults, up to 30 passes 20 ms apart, about 0.6 s at most.
    if (signalled == 0) break;
    if (pass + 1 < timings.member_passes) std::this_thread::sleep_for(timings.member_pass_pause);
  }
  return TerminationDone{};
}

}  // namespace launcher::supervise
