// A distribution's first generation: the built executable started as dist/ostrel-launcher beside
// dist/generation seeds the data root, relaunches the owner daemon from the generation, and a
// later start serves from the same generation without seeding again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "owner/discovery.hpp"
#include "selfupdate/build_identity.hpp"
#include "selfupdate/pointer.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/dist_seed.hpp"
#include "support/eventually.hpp"

namespace launcher::app {
namespace {

namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::TempDir;

// The executable running as `pid`, or empty.
fs::path seed_process_exe(long pid) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
}

// The pid of the daemon once one has published itself on `root` (the relaunched daemon is
// detached: its start does not wait for it), or 0.
long published_pid(const fs::path& root) {
  long pid = 0;
  launcher::testing::eventually(
      [&] {
        const auto info = client::read_validated_discovery(root, "public");
        if (info) pid = static_cast<long>(info->pid);
        return info.has_value();
      },
      testing::sign_limit);
  return pid;
}

TEST(FirstInstallSeedTest, TheBuiltExecutableSeedsAndRelaunchesFromItsGeneration) {
  TempDir dir;
  const auto seed = ::launcher::testing::lay_out_dist_seed(
      dir.path() / "dist", ::launcher::testing::build_paths::launcher_exe);
  const fs::path dist = dir.path() / "dist";
  const fs::path& generation = seed.generation;
  const fs::path& entry = seed.entry;
  const std::string& identity = seed.identity;
  const fs::path root = dir.path() / "root";

  auto first =
      DaemonProcess::start((dist / "ostrel-launcher").string(), root, dir.path() / "1.err");
  ASSERT_TRUE(first);
  auto status = first->wait_for_exit(testing::sign_limit);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << first->stderr_text();
  EXPECT_NE(first->stderr_text().find("owner relaunched as selected generation '" + entry.string() +
                                      "' (0.1.28)"),
            std::string::npos)
      << first->stderr_text();
  auto pointer = selfupdate::read_pointer(selfupdate::SelfUpdateLayout::of_data_root(root));
  ASSERT_TRUE(pointer && *pointer);
  EXPECT_EQ((*pointer)->active, (selfupdate::GenerationSlot{generation.string(), identity}));

  // The generation's daemon publishes itself and serves.
  EXPECT_EQ(seed_process_exe(published_pid(root)), entry);
  testing::stop_daemon_by_discovery(root);

  // A second start finds the pointer: no seeding, the same relaunch.
  auto second =
      DaemonProcess::start((dist / "ostrel-launcher").string(), root, dir.path() / "2.err");
  ASSERT_TRUE(second);
  status = second->wait_for_exit(testing::sign_limit);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second->stderr_text();
  EXPECT_NE(second->stderr_text().find("owner relaunched as selected generation"),
            std::string::npos);
  EXPECT_EQ(seed_process_exe(published_pid(root)), entry);
  testing::stop_daemon_by_discovery(root);
  const auto kept = selfupdate::read_pointer(selfupdate::SelfUpdateLayout::of_data_root(root));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, **pointer);
}

}  // namespace
}  // namespace launcher::app
