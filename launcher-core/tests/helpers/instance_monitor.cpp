// The launcher's monitor role alone: tests start it as the instance monitor of a client.
#include "monitor/instance_monitor.hpp"

int main(int argc, char** argv) {
  if (auto code = launcher::monitor::instance_monitor_exit_code(argc, argv)) return *code;
  return 2;
}
