// An artifact source held in memory, for tests of the staging steps: each URL serves its bytes in
// small chunks; a URL marked held sends one chunk and then waits until the fetch is cancelled, as
// a stalled server would (for minutes at most: far longer than a test waits for a cancellation to
// arrive). Counts what was fetched.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "install/artifact_fetch.hpp"

namespace launcher::testing {

class MemoryFetcher final : public install::ArtifactFetch {
 public:
  void serve(std::string url, std::string bytes) { bodies_[std::move(url)] = std::move(bytes); }
  void hold(std::string url) { held_.insert(std::move(url)); }

  std::expected<void, CoreError> fetch(std::string_view url, const install::ChunkSink& sink,
                                       const install::FetchCancel* cancel) const override {
    {
      const std::lock_guard lock(mutex_);
      fetched_.emplace_back(url);
    }
    const auto found = bodies_.find(std::string(url));
    if (found == bodies_.end()) return std::unexpected(CoreError::io("no such test url"));
    const std::string& body = found->second;
    constexpr std::size_t chunk = 7;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      const auto piece = std::string_view(body).substr(at, chunk);
      if (auto taken = sink(std::as_bytes(std::span(piece.data(), piece.size()))); !taken) {
        return taken;
      }
      if (held_.contains(std::string(url))) {
        constexpr auto held_for = std::chrono::minutes(5);
        const auto until = std::chrono::steady_clock::now() + held_for;
        while (std::chrono::steady_clock::now() < until) {
          if (cancel != nullptr && cancel->flag.load()) {
            return std::unexpected(CoreError::cancelled(std::string(cancel->operation_id)));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::unexpected(CoreError::io("held test url was never released"));
      }
    }
    return {};
  }

  std::vector<std::string> fetched() const {
    const std::lock_guard lock(mutex_);
    return fetched_;
  }

 private:
  std::map<std::string, std::string> bodies_;
  std::set<std::string> held_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> fetched_;
};

}  // namespace launcher::testing
