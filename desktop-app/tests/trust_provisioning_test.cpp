// Start-up provisions the production trust store in the player's default data root only, and a
// failure there is a warning, never the end of the start.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "startup.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/data_home.hpp"
#include "support/eventually.hpp"
#include "support/spawn.hpp"
#include "trust/anchor.hpp"

namespace launcher::app {
namespace {

using testing::DataHome;
using testing::TempDir;

// An environment lookup that finds nothing, so prepare_startup sees no upgrade variables and
// decides the role from the arguments alone.
auto no_env = [](const char*) -> std::optional<std::string> { return std::nullopt; };

// The default logger's lines while it lives.
class LogLines {
 public:
  // The capture logger's sink writes into out_, which is built first because it is declared first;
  // the destructor body restores the previous default before out_ is destroyed.
  LogLines() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  ~LogLines() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Reads a whole file as bytes; a file that cannot be opened yields an empty string, so a missing
// store fails the comparison below rather than throwing.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// With no "--root", the data root is "ostrel-games-launcher" under the data home, and the store
// there must match this exact JSON, built around the production anchor's key.
TEST(TrustProvisioningTest, TheDefaultRootGetsTheProductionStoreAndAGivenRootDoesNot) {
  TempDir dir;
  DataHome home(dir.path() / "share");
  auto values = prepare_startup({"exe", "--owner-daemon"}, no_env);
  ASSERT_TRUE(values);
  const auto store = dir.path() / "share" / "ostrel-games-launcher" / "trust-store.json";
  EXPECT_EQ(values->data_root, store.parent_path());
  EXPECT_EQ(
      read(store),
      R"({"schema":1,"anchor":{"version":1,"key_id":"ostrel-root-kms-01","public_key_hex":")" +
          trust::production_anchor().public_key_hex +
          R"("},"catalog_sequence_floor":0,"manifest_floors":{},"launcher_floors":{},)"
          R"("transitions":[],"retired_anchors":[],"news_authorities":{}})");
  // Only the permission bits of the data root directory are compared, so the file-type bits from
  // stat do not matter.
  struct stat st {};
  ASSERT_EQ(::stat(store.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second start with an explicit "--root" must leave that root without a store.
  const auto given = dir.path() / "given";
  values = prepare_startup({"exe", "--owner-daemon", "--root", given.string()}, no_env);
  ASSERT_TRUE(values);
  EXPECT_FALSE(std::filesystem::exists(given / "trust-store.json"));
}

// An upgrade child starts without "--root" and serves the root of its environment, which may
// be another than the player's default one.
TEST(TrustProvisioningTest, AnUpgradeChildProvisionsNothing) {
  TempDir dir;
  DataHome home(dir.path() / "share");
  const std::map<std::string, std::string> env = {
      {"OSTREL_UPGRADE", "1"},
      {"OSTREL_UPGRADE_NONCE", std::string(64, 'a')},
      {"OSTREL_UPGRADE_EXPECTED_BUILD", std::string(64, 'b')},
      {"OSTREL_UPGRADE_JOURNAL_ID", "op-selfup-1-x"},
      {"OSTREL_UPGRADE_PARENT_PID", "42"},
      {"OSTREL_UPGRADE_DATA_ROOT", (dir.path() / "served").string()},
      {"OSTREL_GENERATION_DIR", (dir.path() / "generation").string()}};
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto values = prepare_startup({"exe"}, lookup);
  ASSERT_TRUE(values);
  // Checking the role first shows the variables were taken as an upgrade, so the two absence
  // checks below are not passing for some other reason.
  ASSERT_EQ(values->role, Role::upgrade_child);
  EXPECT_FALSE(
      std::filesystem::exists(dir.path() / "share" / "ostrel-games-launcher" / "trust-store.json"));
  // The root named in the environment gets no store either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "served" / "trust-store.json"));
}

// Runs the built executable as a real daemon with the data home at the temp dir itself, so its
// root sits directly under it.
TEST(TrustProvisioningTest, TheBuiltDaemonProvisionsItsDefaultRoot) {
  TempDir dir;
  DataHome home(dir.path());
  const auto root = dir.path() / "ostrel-games-launcher";
  const pid_t pid = launcher::testing::spawn_quiet(
      {::launcher::testing::build_paths::launcher_exe, "--owner-daemon"});
  ASSERT_GT(pid, 0);
  // Serving means start-up, provisioning included, is over.
  const bool served = launcher::testing::eventually(
      [&] { return std::filesystem::exists(root / "owner-ipc.json"); }, testing::sign_limit);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(served) << "the daemon never served";
  EXPECT_EQ(
      read(root / "trust-store.json"),
      R"({"schema":1,"anchor":{"version":1,"key_id":"ostrel-root-kms-01","public_key_hex":")" +
          trust::production_anchor().public_key_hex +
          R"("},"catalog_sequence_floor":0,"manifest_floors":{},"launcher_floors":{},)"
          R"("transitions":[],"retired_anchors":[],"news_authorities":{}})");
}

// A regular file occupies the data root's path, so creating the directory fails; prepare_startup
// must still return values, and the log must hold the chained failure message.
TEST(TrustProvisioningTest, AFailureIsLoggedAndStartUpGoesOn) {
  TempDir dir;
  DataHome home(dir.path());
  std::ofstream(dir.path() / "ostrel-games-launcher") << "a file where the data root belongs";
  LogLines log;
  auto values = prepare_startup({"exe", "--owner-daemon"}, no_env);
  ASSERT_TRUE(values);
  EXPECT_NE(log.text().find("trust store provisioning failed: trust store unavailable: trust "
                            "store provisioning: data directory: "),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace launcher::app
