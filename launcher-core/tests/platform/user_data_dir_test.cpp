/*
 * Tests how user_data_dir picks the data directory: an absolute XDG_DATA_HOME is taken as is, a
 * relative, empty or unset one yields HOME plus .local/share, and with both unset the account's
 * home from the password database is used.
 */
#include "platform/user_data_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/scoped_env.hpp"

namespace launcher::platform {
namespace {

using testing::ScopedEnv;

TEST(UserDataDirTest, PrefersAnAbsoluteXdgDataHome) {
  const ScopedEnv home("HOME", "/home/player");
  struct Case {
    const char* xdg;
    std::string expected;
  };
  // Relative and empty values count as unset, so three of the cases expect the HOME fallback.
  const Case cases[] = {
      {"/data/xdg", "/data/xdg"},
      {"relative/xdg", "/home/player/.local/share"},
      {"", "/home/player/.local/share"},
      {nullptr, "/home/player/.local/share"},
  };
  for (const auto& c : cases) {
    const ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    auto dir = user_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(UserDataDirTest, FallsBackToTheAccountsHomeDirectory) {
  const ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  const ScopedEnv home("HOME", nullptr);
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  auto dir = user_data_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, std::filesystem::path(account->pw_dir) / ".local/share");
}

}  // namespace
}  // namespace launcher::platform
