// The launcher's roles as the shipped executable plays them, except that the window role runs with
// a stand-in window shell and a test's choice of the selected launcher window: the file
// "test-selected-window" in the data root names it (the shipped choice when
// OSTREL_TEST_REAL_SELECTION is "1"). The stand-in shell (recording_shell.hpp) writes what the role
// asks of it, one line each, to "test-shell.log" in the data root, and its event loop runs until
// the file "test-stop-window" appears there. Short hand-over timings unless
// OSTREL_TEST_REAL_TIMINGS is "1", and always the tests' failure bound as the wait for a started
// daemon. Tests only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "../support/sign_limit.hpp"
#include "owner_daemon.hpp"
#include "recording_shell.hpp"
#include "startup.hpp"
#include "window_role.hpp"
#include "window_role_test_timings.hpp"

namespace {

using namespace launcher;
namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> selected_by_test(const selfupdate::SelfUpdateLayout& layout,
                                         const fs::path& started_launcher) {
  std::ifstream in(layout.data_root / "test-selected-window");
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
  fs::path entry(line);
  std::error_code ec;
  if (!fs::exists(entry, ec) || fs::equivalent(entry, started_launcher, ec)) return std::nullopt;
  return entry;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto startup = app::prepare_startup(std::move(args), env);
  if (!startup) app::print_startup_error(startup.error());
  switch (startup->role) {
    case app::Role::upgrade_child:
      return 2;
    case app::Role::owner_daemon:
      return app::run_owner_daemon(*startup);
    case app::Role::window:
      break;
  }
  app::WindowRoleOptions options;
  // A daemon this host starts may itself relaunch from a seeded generation first: on a loaded
  // machine under the sanitizers that outlasts the system's 5 s, and no test here is about it.
  options.timings.connect_started = app::testing::sign_limit;
  if (env("OSTREL_TEST_REAL_SELECTION") != "1") options.selected_window_entry = selected_by_test;
  if (env("OSTREL_TEST_REAL_TIMINGS") != "1") {
    app::testing::apply_short_hand_over_timings(options.timings);
  }
  if (env("OSTREL_TEST_CONTEXT_FAILS") == "1") {
    options.produce_context = []() -> app::AppContext {
      throw std::runtime_error("the context cannot be produced");
    };
  }
  app::testing::RecordingShell shell;
  return app::run_window_role(*startup, shell, options);
}
