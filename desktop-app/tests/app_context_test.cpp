/*
 * Tests the application context: its product identity, its one main window and the page's
 * permissions. It also checks that produce_app_context runs its producer on a thread with at least
 * an eight-mebibyte stack, and that a throwing producer ends the process with exit code 101 and
 * the failure message.
 */
#include "app_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "build_info/version.hpp"
#include "shell/page_policy.hpp"

namespace launcher::app {
namespace {

TEST(AppContextTest, DescribesTheProductItsOneWindowAndThePagesPermissions) {
  const auto context = app_context();
  EXPECT_EQ(context.identity.product_name, "Ostrel Games Launcher");
  EXPECT_EQ(context.identity.version, "0.1.28");
  // The version must match the build's own version constant as well as the literal.
  EXPECT_EQ(context.identity.version, build_info::build_version);
  EXPECT_EQ(context.identity.parsed_version, (SemanticVersion{0, 1, 28}));
  EXPECT_EQ(context.identity.identifier, "com.ostrelgames.launcher");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, context.identity.product_name);
  // The minimum size equals the default size in both dimensions.
  EXPECT_EQ(context.window.min_width, context.window.width);
  EXPECT_EQ(context.window.min_height, context.window.height);
  EXPECT_FALSE(context.window.decorations);
  EXPECT_EQ(context.content_security_policy, shell::content_security_policy);
  EXPECT_EQ(context.asset_scope, "$LOCALDATA/ostrel-games-launcher/news/*/images/*");
  // Every allowed command is a window plugin command, except the one event-listen command.
  for (const auto command : context.allowed_window_commands) {
    EXPECT_TRUE(command.starts_with("plugin:window|") || command == "plugin:event|listen")
        << command;
  }
}

TEST(AppContextTest, IsProducedOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  // The producer reads the stack size of the thread it runs on, which is produce_app_context's
  // thread, not the test's.
  const auto context = produce_app_context([&stack] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return app_context();
  });
  EXPECT_GE(stack, std::size_t{8} * 1024 * 1024);
  EXPECT_EQ(context.window.label, "main");
}

TEST(AppContextDeathTest, AFailedProductionEndsTheProcessWithExitCode101) {
  // EXPECT_EXIT runs the call in a child process and matches both the exit code and the message
  // written to stderr.
  EXPECT_EXIT(produce_app_context([]() -> AppContext { throw std::runtime_error("cannot"); }),
              ::testing::ExitedWithCode(101),
              "the generated application context failed during its creation");
}

}  // namespace
}  // namespace launcher::app
