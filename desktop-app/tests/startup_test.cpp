/*
 * Tests the choices the launcher makes before it runs: reading --root, turning on development mode
 * from an environment value or --dev, picking the process role, and prepare_startup combining
 * arguments with an environment lookup. It also checks the single compact JSON line a failed start
 * writes. The last test runs the built executable with an unusable root and reads its output
 * through a pipe.
 */
#include "startup.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <map>

#include "codec/error_json.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/data_home.hpp"

namespace launcher::app {
namespace {

using Args = std::vector<std::string>;

TEST(StartupTest, RootArgument) {
  struct Case {
    Args args;
    std::optional<std::string> root;
  };
  // --root takes the next argument whatever it is, so "--root --dev" gives "--dev". A trailing
  // --root gives none, and the first of two wins. Argument zero is scanned too, and the
  // --root=value form is not read.
  const Case cases[] = {
      {{"exe"}, std::nullopt},
      {{"exe", "--root"}, std::nullopt},
      {{"exe", "--root", "--dev"}, "--dev"},
      {{"exe", "--root", "/a", "--root", "/b"}, "/a"},
      {{"--root", "/p", "x"}, "/p"},
      {{"exe", "--root=/a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto root = root_argument(c.args);
    EXPECT_EQ(root ? std::optional<std::string>(root->string()) : std::nullopt, c.root);
  }
}

TEST(StartupTest, DevelopmentModeNeedsExactlyOne) {
  EXPECT_TRUE(development_mode("1", Args{"exe"}));
  // Only the exact value "1" turns the mode on; padded, prefixed, wordy or empty values leave it
  // to the --dev switch, which must match in letter case and may stand at index zero.
  for (const char* value : {"true", " 1", "01", "", "1 "}) {
    EXPECT_FALSE(development_mode(std::string(value), Args{"exe"})) << value;
    EXPECT_TRUE(development_mode(std::string(value), Args{"exe", "--dev"})) << value;
  }
  EXPECT_TRUE(development_mode(std::nullopt, Args{"--dev"}));
  EXPECT_FALSE(development_mode(std::nullopt, Args{"exe", "--Dev"}));
}

TEST(StartupTest, RoleChoice) {
  EXPECT_EQ(choose_role(true, true), Role::upgrade_child);
  EXPECT_EQ(choose_role(false, true), Role::owner_daemon);
  EXPECT_EQ(choose_role(false, false), Role::window);
}

TEST(StartupTest, PrepareStartupReadsEnvironmentAndSwitches) {
  std::map<std::string, std::string> env = {{"OSTREL_DEV_MODE", "1"}};
  // prepare_startup reads the environment through this lookup, which reads env by reference, so
  // reassigning env below changes what later calls see. An absent name gives none.
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto values = prepare_startup({"exe", "--owner-daemon", "--root", "/r"}, lookup);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->data_root, "/r");
  EXPECT_TRUE(values->root_given);
  EXPECT_TRUE(values->dev_mode);
  EXPECT_EQ(values->role, Role::owner_daemon);

  // A start without "--root" provisions the default data root: keep it inside the test.
  testing::TempDir home_dir;
  testing::DataHome home(home_dir.path());
  // With these upgrade variables and a nonzero parent pid, the role becomes upgrade_child even
  // though --owner-daemon is given.
  env = {{"OSTREL_UPGRADE", "1"},
         {"OSTREL_UPGRADE_NONCE", std::string(64, 'a')},
         {"OSTREL_UPGRADE_EXPECTED_BUILD", std::string(64, 'b')},
         {"OSTREL_UPGRADE_JOURNAL_ID", "j1"},
         {"OSTREL_UPGRADE_PARENT_PID", "42"},
         {"OSTREL_UPGRADE_RESTART", "0"}};
  values = prepare_startup({"exe", "--owner-daemon", "--smoke-test"}, lookup);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->role, Role::upgrade_child);
  EXPECT_FALSE(values->root_given);
  EXPECT_EQ(values->data_root.filename(), "ostrel-games-launcher");

  // Changing only the parent pid to "0" returns the role to owner_daemon.
  env["OSTREL_UPGRADE_PARENT_PID"] = "0";
  values = prepare_startup({"exe", "--owner-daemon"}, lookup);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->role, Role::owner_daemon);
}

TEST(StartupTest, ErrorLineIsCompactJson) {
  // The details hold a quote and a newline, so the expected line shows both escaped inside one
  // object that ends with a single newline.
  const auto error = CoreError::io("disk \"full\"\n");
  const auto line = startup_error_line(error);
  EXPECT_EQ(line, "{\"error\":\"Io\",\"details\":\"disk \\\"full\\\"\\n\"}\n");
  auto back = codec::from_text<CoreError>(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, error);
}

TEST(StartupTest, ExecutableEndsAFatalStartWithOneJsonLine) {
  // /dev/null/root can't be created, because /dev/null is not a directory. The redirections send
  // standard error into the pipe and standard output to /dev/null, in that order.
  const std::string command = std::string(::launcher::testing::build_paths::launcher_exe) +
                              " --owner-daemon --root /dev/null/root 2>&1 >/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 512> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), n);
  const int status = pclose(pipe);
  // Exit status 1, with exactly one newline at the very end, shows that the fatal start wrote a
  // single line, and that line must read back as a CoreError.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), '\n');
  EXPECT_EQ(output.find('\n'), output.size() - 1);
  EXPECT_TRUE(codec::from_text<CoreError>(output));
}

}  // namespace
}  // namespace launcher::app
