// The main of the test binaries.
//
// A test binary plays two parts besides running its tests: the instance monitor (the daemon it
// hosts in-process starts its own executable with the monitor switch), and the reaper of
// orphans (a game client's children and monitors that outlive their parents are collected by the
// test process rather than by init, so tests can see them end).
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "monitor/instance_monitor.hpp"

int main(int argc, char** argv) {
  if (auto code = launcher::monitor::instance_monitor_exit_code(argc, argv)) return *code;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
