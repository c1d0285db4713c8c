// A stand-in window shell for the test hosts: it writes what the window role asks of it, one line
// each, to "test-shell.log" in the data root ("claim fresh" or "claim handed-over"; "run answered"
// or "run refused {answer}" for the page's first call, "list_games", made through the state the
// role built, with " smoke" in smoke-test mode; "hidden", "visible", "flush"; "stopped"), and its
// event loop runs until the file "test-stop-window" appears there. No display needed; claims
// always hold. Tests only.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app_context.hpp"
#include "bridge/app_state.hpp"
#include "bridge/dispatch.hpp"
#include "window_shell.hpp"

namespace launcher::app::testing {

class RecordingShell final : public WindowShell {
 public:
  Claim claim_single_window(const std::filesystem::path& data_root, bool handed_over) override {
    root_ = data_root;
    note(std::string("claim ") + (handed_over ? "handed-over" : "fresh"));
    return Claim::held;
  }

  int run(const AppContext& context, std::shared_ptr<const bridge::AppState> state,
          std::shared_ptr<client::OwnerSession>, const std::filesystem::path& data_root,
          bool smoke_test) override {
    root_ = data_root;
    if (context.window.label != "main") note("context without its window");
    std::promise<bridge::PageAnswer> answered;
    bridge::bridge_invoke_handler(
        std::move(state), bridge::PageCall{"list_games", "{}", false},
        [&answered](bridge::PageAnswer answer) { answered.set_value(std::move(answer)); });
    const auto answer = answered.get_future().get();
    note(std::string("run ") + (answer.resolved ? "answered" : "refused " + answer.json) +
         (smoke_test ? " smoke" : ""));
    if (smoke_test) return 0;
    while (!std::filesystem::exists(data_root / "test-stop-window")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    note("stopped");
    return 0;
  }

  void set_windows_visible(bool visible) override { note(visible ? "visible" : "hidden"); }
  void flush_placement() override { note("flush"); }

 private:
  void note(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::ofstream(root_ / "test-shell.log", std::ios::app) << line << '\n';
  }
  std::mutex mutex_;
  std::filesystem::path root_;
};

}  // namespace launcher::app::testing
