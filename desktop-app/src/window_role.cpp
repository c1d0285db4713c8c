#include "window_role.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app_context.hpp"
#include "bridge/app_state.hpp"
#include "build_platform.hpp"
#include "client/ipc_client.hpp"
#include "client/session.hpp"
#include "owner/detached_spawn.hpp"
#include "owner/election.hpp"
#include "platform/current_exe.hpp"
#include "selfupdate/beta_access.hpp"
#include "selfupdate/first_start_services.hpp"
#include "selfupdate/window_entry.hpp"
#include "window_process.hpp"

namespace launcher::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string error_text(const CoreError& error) {
  return error.fields().size() == 1 ? error.fields()[0] : error.message();
}

// Everything the start and the watcher share about a hand-over; the watcher keeps its own copy
// for the life of the process.
struct HandOver {
  std::vector<std::string> process_args;
  WindowRoleTimings timings;
  SelectedWindowEntry selected_window_entry;
  selfupdate::SelfUpdateLayout layout;
  fs::path started_launcher;

  std::optional<fs::path> selected() const {
    if (!selected_window_entry) return std::nullopt;
    return selected_window_entry(layout, started_launcher);
  }

  // Starts the entry and watches it for the stay-up time. Nothing when it did not stay up (the
  // line ending with `here` has been written); else the running window.
  std::optional<WindowProcess> try_entry(const fs::path& entry, std::string_view here) const {
    auto started = WindowProcess::start(window_command(entry, process_args));
    if (!started) {
      write_role_line(fmt::format("could not start the selected launcher window at {}: {}",
                                  entry.string(), error_text(started.error())));
      return std::nullopt;
    }
    for (int poll = 0; poll < timings.stay_up_polls; ++poll) {
      std::this_thread::sleep_for(timings.stay_up_poll);
      auto ended = started->has_ended();
      if (!ended || *ended) {
        write_role_line(fmt::format("the selected launcher window at {} did not stay up; {}",
                                    entry.string(), here));
        return std::nullopt;
      }
    }
    return std::move(*started);
  }
};

// Runs for the life of the process; ends it when a newer window has taken over.
void watch_for_updated_window(HandOver hand_over, std::optional<fs::path> declined,
                              bool handed_over, WindowShell& shell) {
  if (!current_platform()) return;
  const auto& timings = hand_over.timings;
  const auto start = Clock::now();
  while (true) {
    std::this_thread::sleep_for(timings.watcher_period);
    if (handed_over && Clock::now() - start < timings.watcher_grace) continue;
    const auto entry = hand_over.selected();
    if (!entry || entry == declined) continue;
    std::this_thread::sleep_for(timings.watcher_period);
    if (hand_over.selected() != entry) continue;

    shell.set_windows_visible(false);
    shell.flush_placement();
    auto window = hand_over.try_entry(*entry, "staying here");
    if (!window) {
      declined = entry;
      shell.set_windows_visible(true);
      continue;
    }
    if (hand_over.selected() == entry) {
      // The new window owns the data root's window now; the placement was saved above.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    window->kill_and_wait();
    shell.set_windows_visible(true);
  }
}

// A launcher from the beta download carries its marker beside it; the data root keeps it from
// then on. Start-up goes on whatever happens.
void carry_beta_access(const fs::path& data_root) {
  auto self = platform::current_exe();
  if (!self) return;
  auto adopted =
      selfupdate::adopt_carried_beta_access(data_root, selfupdate::started_launcher_path(*self));
  if (!adopted) {
    spdlog::warn("could not switch beta on: {}", adopted.error().message());
  } else if (*adopted) {
    spdlog::info("beta switched on by the beta download");
  }
}

std::vector<std::string> daemon_arguments(const StartupValues& startup) {
  std::vector<std::string> args{"--owner-daemon", "--root", startup.data_root.string()};
  if (startup.dev_mode) args.emplace_back("--dev");
  return args;
}

// The executable a detached daemon must be started from: this one, unless the bootstrap decision
// (taken under a briefly held owner lock) names another generation's entry.
fs::path daemon_executable(const fs::path& data_root, const fs::path& self) {
  auto services = selfupdate::first_start_services();
  auto lock = owner::acquire_with_pre_election(data_root, *services);
  if (!lock) return self;
  auto decision = owner::bootstrap_decision(data_root, *lock, *services);
  if (!decision) print_startup_error(decision.error());
  if (decision->kind == owner::BootstrapDecision::Kind::serve) return self;
  return decision->entry;
}

// Finds or starts the daemon, hands over at start when a newer window is selected, starts the
// watcher, and connects the session.
std::shared_ptr<client::OwnerSession> connect_owner(const StartupValues& startup,
                                                    const WindowRoleOptions& options,
                                                    WindowShell& shell, bool handed_over) {
  auto self = platform::current_exe();
  if (!self) {
    print_startup_error(
        CoreError::io(fmt::format("cannot locate launcher binary: {}", self.error().text())));
  }
  const auto daemon_exe = daemon_executable(startup.data_root, *self);
  if (!client::connect_with_deadline(startup.data_root, ipc_flavor,
                                     options.timings.connect_running)) {
    if (auto spawned = owner::spawn_detached_daemon(daemon_exe, daemon_arguments(startup));
        !spawned) {
      print_startup_error(spawned.error());
    }
    if (auto reached = client::connect_with_deadline(startup.data_root, ipc_flavor,
                                                     options.timings.connect_started);
        !reached) {
      print_startup_error(reached.error());
    }
  }

  HandOver hand_over{startup.args, options.timings, options.selected_window_entry,
                     selfupdate::SelfUpdateLayout::of_data_root(startup.data_root), *self};
  std::optional<fs::path> declined;
  if (!startup.smoke_test && !handed_over && current_platform()) {
    if (const auto entry = hand_over.selected()) {
      if (hand_over.try_entry(*entry, "continuing here")) {
        // The new window waits for this one's window lock, which ends with the process.
        std::fflush(nullptr);
        std::exit(0);
      }
      declined = entry;
    }
  }
  if (!startup.smoke_test) {
    std::thread(watch_for_updated_window, std::move(hand_over), std::move(declined), handed_over,
                std::ref(shell))
        .detach();
  }

  auto session = client::OwnerSession::connect(startup.data_root, std::string(ipc_flavor));
  if (!session) print_startup_error(session.error());
  return std::move(*session);
}

}  // namespace

std::optional<fs::path> installed_window_entry(const selfupdate::SelfUpdateLayout& layout,
                                               const fs::path& started_launcher) {
  const auto platform = current_platform();
  if (!platform) return std::nullopt;
  return selfupdate::selected_window_entry(layout, platform->os, started_launcher);
}

WindowCommand window_command(const std::filesystem::path& executable,
                             std::span<const std::string> process_args) {
  WindowCommand command{executable, {}};
  for (std::size_t i = 1; i < process_args.size(); ++i) {
    if (process_args[i] != handed_over_switch) command.args.push_back(process_args[i]);
  }
  command.args.emplace_back(handed_over_switch);
  return command;
}

int run_window_role(const StartupValues& startup, WindowShell& shell,
                    const WindowRoleOptions& options) {
  bool handed_over = false;
  for (const auto& arg : startup.args) handed_over = handed_over || arg == handed_over_switch;

  if (!startup.smoke_test) {
    if (shell.claim_single_window(startup.data_root, handed_over) == WindowShell::Claim::leave) {
      return 0;
    }
  }
  if (!startup.smoke_test) carry_beta_access(startup.data_root);

  auto session = connect_owner(startup, options, shell, handed_over);

  auto steering = bridge::build_steering(startup.dev_mode, options.env);
  if (!steering) print_startup_error(steering.error());

  auto state =
      std::make_shared<const bridge::AppState>(bridge::AppState{std::move(*steering), session});
  const AppContext context = produce_app_context(options.produce_context);
  return shell.run(context, std::move(state), std::move(session), startup.data_root,
                   startup.smoke_test);
}

}  // namespace launcher::app
