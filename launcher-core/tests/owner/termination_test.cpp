#include "owner/termination.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/child_process.hpp"

namespace launcher::owner {
namespace {

using namespace std::chrono_literals;
using launcher::testing::run_in_child;

// Signals go to a forked child, which alone blocks them: the test process keeps its own mask.
TEST(TerminationTest, SigtermAndSigintBothEndTheWait) {
  for (const int sent : {SIGTERM, SIGINT}) {
    EXPECT_EQ(run_in_child([sent] {
                if (!block_termination_signals()) return 10;
                if (wait_for_termination_for(10ms)) return 11;
                ::kill(::getpid(), sent);
                const auto got = wait_for_termination_for(5000ms);
                if (got != sent) return 12;
                ::kill(::getpid(), sent);
                return wait_for_termination() == sent ? 0 : 13;
              }),
              0)
        << sent;
  }
}

}  // namespace
}  // namespace launcher::owner
