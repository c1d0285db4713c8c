// A window process driven through its control pipe: the test harness (the shipped shell with the
// tests' bridge), started as a real child on the tests' display. One test thread owns it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.hpp"
#include "support/display_session.hpp"
#include "support/sign_limit.hpp"

namespace launcher::app::testing {

using json = nlohmann::json;

// The first line of a page script that calls the bridge, or listens to its events.
inline const std::string import_core =
    "const {invoke} = await import('/vendor/shell-api/core.js');";
inline const std::string import_event =
    "const {listen} = await import('/vendor/shell-api/event.js');";

// The page has its game list from the bridge: the catalogue the tests' bridges and today's daemon
// give has nothing playable, so the page settles on "No games yet", without a load error.
inline const std::string page_settled =
    "return document.getElementById('games-empty-title')?.textContent === 'No games yet' && "
    "document.getElementById('games-error')?.textContent === ''";

class HarnessWindow {
 public:
  // `environment` as for `Child::start`.
  static std::optional<HarnessWindow> start(std::vector<std::string> args,
                                            const std::string& stderr_path = "",
                                            const std::vector<std::string>& environment = {}) {
    int control[2];
    int answers[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) return std::nullopt;
    args.insert(args.begin(), ::launcher::testing::build_paths::window_harness_exe);
    auto child = Child::start(args, {{3, control[0]}, {4, answers[1]}}, stderr_path, environment);
    ::close(control[0]);
    ::close(answers[1]);
    if (!child) {
      ::close(control[1]);
      ::close(answers[0]);
      return std::nullopt;
    }
    HarnessWindow window;
    window.child_ = std::move(*child);
    window.control_ = control[1];
    window.answers_ = answers[0];
    return window;
  }

  HarnessWindow(HarnessWindow&& o) noexcept
      : child_(std::move(o.child_)),
        control_(std::exchange(o.control_, -1)),
        answers_(std::exchange(o.answers_, -1)),
        buffer_(std::move(o.buffer_)) {}
  HarnessWindow& operator=(HarnessWindow&&) = delete;
  ~HarnessWindow() {
    if (control_ >= 0) ::close(control_);
    if (answers_ >= 0) ::close(answers_);
  }

  // Runs one control line; the answer's "value", or nothing on failure or time-out (the failure
  // text lands in `last_error`).
  std::optional<json> call(const std::string& line, std::chrono::milliseconds limit = sign_limit) {
    const std::string text = line + "\n";
    if (::write(control_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      last_error = "control pipe closed";
      return std::nullopt;
    }
    auto answer = read_line(limit);
    if (!answer) {
      last_error = "no answer";
      return std::nullopt;
    }
    const json parsed = json::parse(*answer, nullptr, false);
    if (!parsed.is_object() || parsed.value("ok", false) != true) {
      last_error =
          parsed.is_object() && parsed.contains("error") ? parsed["error"].dump() : *answer;
      return std::nullopt;
    }
    return parsed["value"];
  }

  // Page script (an async function body) until it returns true or `limit` passes.
  bool wait_for(const std::string& script, std::chrono::milliseconds limit = sign_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto v = call(script); v && *v == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The window's own view of itself ("!state") until `check` holds.
  template <class Check>
  std::optional<json> wait_state(Check check, std::chrono::milliseconds limit = sign_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<json> state;
    while (std::chrono::steady_clock::now() < deadline) {
      state = call("!state");
      if (state && check(*state)) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  Child& process() { return child_; }
  std::string last_error;

 private:
  HarnessWindow() = default;

  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{answers_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(answers_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Child child_;
  int control_ = -1;
  int answers_ = -1;
  std::string buffer_;
};

// A real owner daemon (`exe`) on `root`, once it has written its discovery file (a stale one is
// removed first) or ended, or the tests' failure bound has passed; its output goes to
// "<root><log_suffix>".
inline std::optional<Child> start_owner_daemon(
    const std::filesystem::path& root, const std::string& log_suffix = "-daemon.log",
    const std::string& exe = ::launcher::testing::build_paths::launcher_exe) {
  std::error_code ec;
  std::filesystem::remove(root / "owner-ipc.json", ec);
  auto daemon = Child::start({exe, "--owner-daemon", "--root", root.string()}, {},
                             root.string() + log_suffix);
  const auto deadline = std::chrono::steady_clock::now() + sign_limit;
  while (daemon && daemon->running() && !std::filesystem::exists(root / "owner-ipc.json", ec) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return daemon;
}

// A harness window with the real command bridge and a daemon session on `root`; its output goes
// to "<root>-window.log".
inline std::optional<HarnessWindow> start_real_bridge_window(const std::filesystem::path& root) {
  return HarnessWindow::start({"--root", root.string(), "--session", "--real-bridge"},
                              root.string() + "-window.log");
}

}  // namespace launcher::app::testing
