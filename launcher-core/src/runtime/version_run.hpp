// The bounded "-version" run of a Java executable, and the runtime store's default smoke test on
// it.
//
// A run starts the executable with the single argument "-version" as the leader of a process group
// of its own (signal mask cleared, standard input from the null device, standard output and error
// on pipes), captures at most 65,536 bytes of output within a deadline, and always ends by killing
// the whole group and reaping the child. It takes no process-wide spawn lock.
//
// Threads: synchronous; sleeps on the calling thread between polls. Runs on different threads are
// independent.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace launcher::runtime {

struct VersionRunTimings {
  // Counted from the moment both pipes are set up.
  std::chrono::nanoseconds deadline = std::chrono::seconds(30);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(10);
};

struct VersionRunOutput {
  // Standard error, then standard output, each decoded as UTF-8 with invalid bytes replaced.
  std::string text;
  int wait_status = 0;  // the raw wait status; 0 is a normal exit with code 0
};

// Every failure is Io and begins with `label`: "{} failed to execute: {}", "{} smoke pipe setup
// failed: {}", "{} timed out after {} seconds", "{} output exceeded the 65536 byte limit", "{}
// output read failed: {}", "{} wait failed: {}", "{} process-tree termination failed: {}", "{} reap
// failed: {}".
std::expected<VersionRunOutput, CoreError> run_java_version(const std::filesystem::path& java,
                                                            std::string_view label,
                                                            const VersionRunTimings& timings = {});

// The default smoke hook: the captured text of a run labelled "runtime smoke" that exited with
// status 0; else the run's error, or Io "runtime smoke exited with status {}".
std::expected<std::string, CoreError> real_java_smoke(const std::filesystem::path& java);
std::expected<std::string, CoreError> java_smoke_with(const std::filesystem::path& java,
                                                      const VersionRunTimings& timings);

// A raw wait status as "exit status: {code}" or "signal: {n} ({NAME})", with " (core dumped)"
// when a core was written.
std::string wait_status_display(int wait_status);

}  // namespace launcher::runtime
