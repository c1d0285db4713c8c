// The launcher exactly as the shipped executable runs it (the same entry and roles, the window
// shell from the window module beside it), plus what the multi-process tests of the launcher's own
// update need, read from the data root (for an upgrade child, the root its upgrade environment
// names) when a daemon role starts:
//
//   "test-ca.pem"        the only certificate authority the daemon's fetches trust;
//   "test-routes.json"   {"host name": port, ...}: those names reach 127.0.0.1 on that port
//                        (both files or neither; without them the system's trust and names);
//   "test-timing-scale"  a decimal factor for every handoff window (see `HandoffTimings::scaled`);
//   "test-pause-after"   one line naming a journal state ("probing", "stabilizing", ...), or
//                        "activation_complete+triple" for the commit that still carries its bound
//                        child (plain "activation_complete" is the finalised one). Read again at
//                        every journal write, so a test may remove it before a restart. The
//                        process that writes a matching journal writes "paused-{same line}" into
//                        the data root (holding its pid) and then sleeps until it is killed.
//
// and, when a window starts, from its data root:
//
//   "test-window-shell"  present: the window role runs with the stand-in window shell of
//                        recording_shell.hpp (no display needed) instead of the real one; its
//                        selection, timings and hand-over stay the shipped ones.
//
// Tests only; never installed.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "launcher_entry.hpp"
#include "recording_shell.hpp"
#include "selfupdate/binding.hpp"
#include "selfupdate/journal.hpp"
#include "window_module.hpp"
#include "window_role.hpp"

namespace {

using namespace launcher;
namespace fs = std::filesystem;

constexpr std::string_view test_ca_file = "test-ca.pem";
constexpr std::string_view test_routes_file = "test-routes.json";
constexpr std::string_view timing_scale_file = "test-timing-scale";
constexpr std::string_view pause_after_file = "test-pause-after";
constexpr std::string_view paused_prefix = "paused-";
constexpr std::string_view triple_suffix = "+triple";
constexpr std::string_view window_shell_file = "test-window-shell";

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first line without its line end; none when the file is absent.
std::optional<std::string> first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

[[noreturn]] void bad_test_file(std::string_view name, std::string_view why) {
  app::print_startup_error(CoreError::io(std::string(name) + ": " + std::string(why)));
}

std::map<std::string, std::uint16_t> read_routes(const fs::path& path) {
  const auto text = read_whole(path);
  if (!text) bad_test_file(test_routes_file, "unreadable");
  const auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object()) bad_test_file(test_routes_file, "not an object");
  std::map<std::string, std::uint16_t> routes;
  for (const auto& [host, port] : value.items()) {
    if (!port.is_number_unsigned() || port.get<std::uint64_t>() == 0 ||
        port.get<std::uint64_t>() > 65535) {
      bad_test_file(test_routes_file, "a port is not a number from 1 to 65535");
    }
    routes.emplace(host, port.get<std::uint16_t>());
  }
  return routes;
}

double read_scale(const fs::path& path) {
  const auto line = first_line(path);
  if (!line || line->empty()) bad_test_file(timing_scale_file, "empty");
  char* end = nullptr;
  errno = 0;
  const double factor = std::strtod(line->c_str(), &end);
  if (errno != 0 || end != line->c_str() + line->size() || !(factor > 0)) {
    bad_test_file(timing_scale_file, "not a positive decimal");
  }
  return factor;
}

app::EntryHooks hooks_from_data_root(const app::StartupValues& startup) {
  const fs::path root = startup.role == app::Role::upgrade_child
                            ? selfupdate::upgrade_data_root(startup.data_root)
                            : startup.data_root;
  app::EntryHooks hooks;
  const bool has_ca = fs::exists(root / test_ca_file);
  const bool has_routes = fs::exists(root / test_routes_file);
  if (has_ca != has_routes) bad_test_file(test_ca_file, "needs test-routes.json beside it");
  if (has_ca) {
    auto pem = read_whole(root / test_ca_file);
    if (!pem || pem->empty()) bad_test_file(test_ca_file, "unreadable");
    hooks.fetch =
        net::FetchConfig::for_tests(std::move(*pem), read_routes(root / test_routes_file));
  }
  if (fs::exists(root / timing_scale_file)) {
    hooks.handoff = hooks.handoff.scaled(read_scale(root / timing_scale_file));
  }
  return hooks;
}

std::string written_label(const selfupdate::SelfUpdateJournal& written) {
  if (written.state ==
          selfupdate::journal_state_word(selfupdate::JournalState::activation_complete) &&
      written.bound_triple()) {
    return written.state + std::string(triple_suffix);
  }
  return written.state;
}

void pause_after_named_write(const selfupdate::SelfUpdateLayout& layout,
                             const selfupdate::SelfUpdateJournal& written) {
  const auto wanted = first_line(layout.data_root / pause_after_file);
  const std::string label = written_label(written);
  if (!wanted || *wanted != label) return;
  // Renamed into place, so a test never reads it half written.
  const fs::path paused = layout.data_root / (std::string(paused_prefix) + label);
  const fs::path partial = paused.string() + ".partial";
  std::ofstream(partial) << ::getpid() << '\n';
  std::error_code ec;
  fs::rename(partial, paused, ec);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  selfupdate::install_journal_write_observer(pause_after_named_write);
  return app::run_launcher(argc, argv, hooks_from_data_root, [](const app::StartupValues& startup) {
    if (fs::exists(startup.data_root / window_shell_file)) {
      app::testing::RecordingShell shell;
      return app::run_window_role(startup, shell);
    }
    return app::run_window_module(startup);
  });
}
