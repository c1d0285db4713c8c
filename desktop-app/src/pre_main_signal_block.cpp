#include "pre_main_signal_block.hpp"

#include <signal.h>

namespace launcher::app {
namespace {

// Written once before main, read afterwards by the main thread only.
sigset_t start_mask;

void block_termination_before_constructors(int, char**, char**) {
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &termination, &start_mask);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const block_termination_entry)(
    int, char**, char**) = block_termination_before_constructors;

}  // namespace

void restore_start_signal_mask() {
  ::pthread_sigmask(SIG_SETMASK, &start_mask, nullptr);
}

}  // namespace launcher::app
