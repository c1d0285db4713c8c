/*
 * Tests how a client launch is assembled. It covers the six OSTREL_LAUNCH_* variables and their
 * merge into the inherited environment, the argument vector built from a game's ClientContract
 * with its classpath slot and supervisor-owned session file, and spawning through
 * client_spawn_command and supervise::spawn_serialized. The spawn tests run a real shell and check
 * its input, working directory, environment and session from the child's own output.
 */
#include "launch/client_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "files/unique_fd.hpp"
#include "launch/client_contract.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"

namespace launcher::launch {
namespace {

using launcher::testing::ScopedEnv;
using launcher::testing::TempTree;

TEST(LaunchEnvironmentTest, SetsTheSixVariablesInOrderReplacingInheritedOnes) {
  // The fields are nonce, ack directory, game, channel, version and profile home, matching the
  // variable order checked below.
  const auto vars = launch_environment_variables(
      {"n", "/r/instances/i.ack", "ostrel", "live", "d", "/r/profiles/ostrel/main/home"});
  std::vector<std::string> names;
  for (const auto& [name, value] : vars) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"OSTREL_LAUNCH_NONCE", "OSTREL_LAUNCH_ACK_DIR",
                                      "OSTREL_LAUNCH_GAME", "OSTREL_LAUNCH_CHANNEL",
                                      "OSTREL_LAUNCH_VERSION", "OSTREL_LAUNCH_PROFILE_HOME"}));

  // Sets an inherited value for the duration of the test; the merge must replace it with the
  // launch's own value.
  ScopedEnv inherited("OSTREL_LAUNCH_GAME", "bava");
  const auto merged = merged_environment(vars);
  EXPECT_EQ(
      std::count_if(merged.begin(), merged.end(),
                    [](const std::string& e) { return e.starts_with("OSTREL_LAUNCH_GAME="); }),
      1);
  EXPECT_NE(std::find(merged.begin(), merged.end(), "OSTREL_LAUNCH_GAME=ostrel"), merged.end());
}

TEST(ClientArgvTest, SplicesTheClasspathBeforeTheMainClassAndEndsWithTheSessionFile) {
  const auto contract = ClientContract::bava();
  const std::string home = "/r/profiles/bava/main/home";
  auto plain = build_client_argv(contract, home, home + "/supervisor.session", "live", {});
  ASSERT_TRUE(plain);
  std::vector<std::string> expected = contract.jvm.args;
  // The classpath value is left empty at its slot. After the contract's JVM arguments come
  // -Duser.home, then -cp, then the slot, so the slot index is the argument count plus 2.
  expected.insert(expected.end(), {"-Duser.home=" + home, "-cp", "", contract.main_class,
                                   "--sessionfile=" + home + "/supervisor.session"});
  EXPECT_EQ(plain->args, expected);
  EXPECT_EQ(plain->classpath_slot, contract.jvm.args.size() + 2);

  auto extra = build_client_argv(ClientContract::ostrel(), home, home + "/s", "beta",
                                 {"--scale=2", "--ack"});
  ASSERT_TRUE(extra);
  const auto& args = extra->args;
  ASSERT_GE(args.size(), 6u);
  // Extra user arguments follow the main class, and the session file always comes last.
  EXPECT_EQ(std::vector<std::string>(args.end() - 6, args.end()),
            (std::vector<std::string>{"-cp", "", "net.runelite.client.RuneLite", "--scale=2",
                                      "--ack", "--sessionfile=" + home + "/s"}));
  // ostrel's channel property carries the requested channel as a -D switch.
  EXPECT_NE(std::find(args.begin(), args.end(), "-Drunelite.channel=beta"), args.end());
}

TEST(ClientArgvTest, RefusalsAreInvalidArgumentsOfTheLaunch) {
  const auto contract = ClientContract::ostrel();
  // A session file outside the home is refused, and the error names launch as its command.
  auto session_outside = build_client_argv(contract, "/r/home", "/elsewhere/s", "live", {});
  ASSERT_FALSE(session_outside);
  EXPECT_EQ(session_outside.error().kind(), CoreError::Kind::InvalidArgument);
  EXPECT_EQ(session_outside.error().field("command"), "launch");
  // Any --sessionfile= among the extra arguments is refused.
  auto override_session =
      build_client_argv(contract, "/r/home", "/r/home/s", "live", {"--sessionfile=/x"});
  ASSERT_FALSE(override_session);
  EXPECT_EQ(override_session.error().field("message"),
            "refused session override: session-file selection is supervisor-owned; omit it");
}

// Reads until end of file or an error, so it returns only after every write end is closed.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

TEST(ClientSpawnTest, StartsTheClientInItsOwnSessionWithNullInputAndItsPipes) {
  TempTree tree;
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  files::UniqueFd out_read(out[0]), out_write(out[1]), err_read(err[0]), err_write(err[1]);
  // The shell prints its stdin target, its working directory and the passed variable. It then
  // prints fields 1, 5 and 6 of its own stat, which are pid, process group and session.
  ClientCommand command{
      "/bin/sh",
      {"-c",
       "echo \"$(readlink /proc/self/fd/0) $PWD $OSTREL_LAUNCH_VERSION\"; "
       "cut -d' ' -f1,5,6 /proc/$$/stat; echo oops >&2"},
      tree.path(),
      {{"OSTREL_LAUNCH_VERSION", "d9"}},
      out_write.get(),
      err_write.get(),
  };
  auto child = supervise::spawn_serialized(client_spawn_command(command));
  ASSERT_TRUE(child) << child.error().message();
  const auto pid = child->pid();
  // The parent's copies of the write ends must be closed, or read_to_end would never see end of
  // file.
  out_write.reset();
  err_write.reset();
  // stdout is drained before stderr; both outputs are tiny and fit in the pipe buffers, so the
  // child does not block.
  const auto text = read_to_end(out_read.get());
  EXPECT_EQ(read_to_end(err_read.get()), "oops\n");
  EXPECT_EQ(child->wait(), 0);
  // pid, session and process group: the client leads both.
  const auto id = std::to_string(pid);
  EXPECT_EQ(text, "/dev/null " + tree.path().string() + " d9\n" + id + " " + id + " " + id + "\n");
}

TEST(ClientSpawnTest, AProgramThatCannotStartFailsTheSpawn) {
  TempTree tree;
  tree.file("java", "not a program");
  // Not a runnable program; descriptor 2 is passed for both outputs.
  ClientCommand command{tree / "java", {}, tree.path(), {}, 2, 2};
  auto child = supervise::spawn_serialized(client_spawn_command(command));
  ASSERT_FALSE(child);
  // The spawn itself returns the failure as permission denied, instead of yielding a child.
  EXPECT_EQ(child.error(), std::errc::permission_denied);
}

}  // namespace
}  // namespace launcher::launch
