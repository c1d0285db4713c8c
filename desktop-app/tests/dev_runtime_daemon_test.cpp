// The built executable as an owner daemon in development mode answering "dev.resolve_runtime"
// with the machine's own Java 17, when the developer opted in.
#include <gtest/gtest.h>

#include "client/session.hpp"
#include "codec/error_json.hpp"
#include "owner_daemon.hpp"
#include "startup.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/owner_session.hpp"
#include "support/scoped_env.hpp"

namespace launcher::app {
namespace {

using json = nlohmann::ordered_json;

// The daemon runs twice on the same root: first with the opt-in variable set to "1", then with
// nullptr passed in its place.
TEST(DevRuntimeDaemonTest, SystemJavaOnlyWhenOptedIn) {
  const testing::TempDir dir;
  const auto root = dir.path() / "root";
  for (const bool opted_in : {true, false}) {
    // Set before DaemonProcess::start and held for the whole iteration, so each daemon starts
    // under its own setting.
    const launcher::testing::ScopedEnv opt_in("OSTREL_DEV_SYSTEM_JAVA", opted_in ? "1" : nullptr);
    auto daemon = testing::DaemonProcess::start(::launcher::testing::build_paths::launcher_exe,
                                                root, dir.path() / "daemon.err", {"--dev"});
    ASSERT_TRUE(daemon);
    auto session = testing::connect_session(root, std::string(ipc_flavor));
    ASSERT_TRUE(session) << session.error().message();
    auto answer =
        (*session)->invoke_once<json>("dev.resolve_runtime", std::nullopt,
                                      json{{"descriptor", R"({"game":"ostrel","system":true})"}});
    if (opted_in) {
      ASSERT_TRUE(answer) << codec::to_text(answer.error());
      // With opt-in, the answer's path must name an existing file called java.
      const std::filesystem::path java = (*answer)["path"].get<std::string>();
      EXPECT_EQ(java.filename(), "java");
      EXPECT_TRUE(std::filesystem::exists(java));
    } else {
      ASSERT_FALSE(answer);
      // Without opt-in, the exact error text is compared, including the variable the message
      // names.
      EXPECT_EQ(codec::to_text(answer.error()),
                R"({"error":"InvalidArgument","details":{"command":"dev.resolve_runtime",)"
                R"("message":"system-java is dev-opt-in only (OSTREL_DEV_SYSTEM_JAVA=1); )"
                R"(production resolves the verified cache"}})");
    }
    // The session is dropped before the stop, and the stop must succeed, so the next iteration's
    // daemon finds the root free.
    session->reset();
    const auto status = daemon->stop();
    ASSERT_TRUE(status);
  }
}

}  // namespace
}  // namespace launcher::app
