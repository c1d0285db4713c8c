/*
 * Checks which path a termination takes: through the handle of a child the supervision spawned and
 * lists, or through the fallback authority for any other process. `own` spawns a real child,
 * stores it in a shared slot and lists it in the live children under a fixed id, so the backend
 * can find it by pid. The tests then install a refusing or a native fallback and look at the
 * outcome and at the reaped status. Passing true as the second argument of
 * set_termination_authority sends even listed children to the fallback.
 */
#include "supervise/slot_authority.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "supervise/native_authority.hpp"
#include "supervise/reaper.hpp"
#include "supervise/spawn.hpp"
#include "supervise/supervision.hpp"
#include "support/test_authorities.hpp"

namespace launcher::supervise {
namespace {

// A fallback that refuses every bind, as the platform authority does where bare ids cannot be
// bound.
SharedAuthority refusing_fallback() {
  // The refusal text is reused so the second test can match the exact error, which the backend
  // prefixes with "no termination authority: ".
  return std::make_shared<testing::RefusingAuthority>(std::string(native_bind_refusal_macos));
}

// The slot is shared between the test and the live entry, so a reap done through either one shows
// in both; pid stays 0 until `own` fills it.
struct OwnedClient {
  std::string id = "inst-owned";
  std::uint32_t pid = 0;
  std::shared_ptr<MacChildSlot> slot = std::make_shared<MacChildSlot>();
};

OwnedClient own(LiveState& live, std::vector<std::string> argv) {
  OwnedClient owned;
  // The first element of argv is the program and the rest are its arguments, so argv must not be
  // empty.
  auto command = SpawnCommand::of(argv.front(), {argv.begin() + 1, argv.end()});
  auto child = spawn_serialized(command);
  EXPECT_TRUE(child);
  owned.pid = child->pid();
  owned.slot->child = std::move(*child);
  SupervisedChild entry;
  entry.pid = owned.pid;
  entry.slot = owned.slot;
  // The entry is keyed by the fixed id and carries the pid and the same slot pointer; this is how
  // the backend finds the child by pid.
  live.children.with([&](auto& children) { children.emplace(owned.id, entry); });
  return owned;
}

TEST(SlotAuthorityTest, OwnedClientIsSignalledThroughItsHandleUntilCollected) {
  Supervision supervision("/nonexistent", nullptr, false);
  supervision.set_termination_authority(refusing_fallback(), false);
  auto running = own(*supervision.live(), {"/bin/sleep", "30"});
  auto backend = supervision.termination_backend();
  // With the last argument true, the status reaped below shows SIGKILL.
  EXPECT_TRUE(std::holds_alternative<TerminationDone>(
      terminate_bound_group(*backend, running.pid, {}, true)));
  const int status = mac_poll_reap(*running.slot, std::chrono::milliseconds(5));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // Collected but still listed: done, and nothing is sent.
  EXPECT_TRUE(running.slot->reaped);
  // The child was already reaped but is still listed, so binding still works while signalling
  // reports false and sends nothing.
  auto bound = backend->bind(running.pid);
  ASSERT_TRUE(std::holds_alternative<BoundTarget>(bound));
  EXPECT_FALSE(backend->signal(std::get<BoundTarget>(bound), false));
  EXPECT_TRUE(std::holds_alternative<TerminationDone>(
      terminate_bound_group(*backend, running.pid, {}, false)));
}

TEST(SlotAuthorityTest, UnownedProcessesGoToTheFallback) {
  Supervision supervision("/nonexistent", nullptr, false);
  supervision.set_termination_authority(refusing_fallback(), false);
  // Pid 4242 is not among the live children, so the refusing fallback is asked and its message
  // comes back prefixed.
  auto refused = terminate_bound_group(*supervision.termination_backend(), 4242, {}, false);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused),
            "no termination authority: " + std::string(native_bind_refusal_macos));

  // Native-only: even an owned client goes through the fallback.
  auto owned = own(*supervision.live(), {"/bin/sleep", "30"});
  // Native-only is now on, so the listed child also goes to the refusing fallback and is refused.
  supervision.set_termination_authority(refusing_fallback(), true);
  EXPECT_TRUE(std::holds_alternative<std::string>(
      terminate_bound_group(*supervision.termination_backend(), owned.pid, {}, false)));
  // The default fallback binds by pidfd and checks the identity.
  supervision.set_termination_authority(std::make_shared<NativeAuthority>(), true);
  // The identity is read before termination so the native authority has a recorded identity to
  // compare against.
  const auto identity = platform::current_process_identity(owned.pid);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(std::holds_alternative<TerminationDone>(
      terminate_bound_group(*supervision.termination_backend(), owned.pid, *identity, false)));
  const int status = mac_poll_reap(*owned.slot, std::chrono::milliseconds(5));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace launcher::supervise
