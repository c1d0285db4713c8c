/*
 * Gives every test in the binary one shared DisplaySession: a gtest global environment creates it
 * before the first test, asserts it came up, and destroys it after the last.
 */
#include "support/display_session.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace launcher::app::testing {
namespace {

std::unique_ptr<DisplaySession> session;

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    session = std::make_unique<DisplaySession>();
    ASSERT_TRUE(session->ok()) << "no private display session (Xvfb, openbox, dbus-daemon)";
  }
  void TearDown() override { session.reset(); }
};

}  // namespace

// Dereferences the session, so it is only valid between that SetUp and TearDown.
DisplaySession& display_session() {
  return *session;
}

}  // namespace launcher::app::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new launcher::app::testing::DisplayEnvironment);
  return RUN_ALL_TESTS();
}
