// Runs a piece of blocking work on a thread of its own and waits for it, so the work never runs
// on (or blocks the run state of) the calling worker's own thread, and nothing it throws crosses
// back: a thread that cannot start, or work that ends by an exception, becomes the caller's error.
//
// Any thread; the caller blocks until the work has ended.
#pragma once

#include <pthread.h>

#include <exception>
#include <expected>
#include <optional>
#include <string_view>
#include <thread>

#include "error.hpp"

namespace launcher::sync {

// `name` is at most 15 bytes (the Linux limit). `failed(what)` turns the exception's text into
// the answer.
template <class T, class Body, class Failed>
std::expected<T, CoreError> run_on_own_thread(const char* name, Body body, Failed failed) {
  std::optional<std::expected<T, CoreError>> result;
  try {
    std::thread thread([&] {
      pthread_setname_np(pthread_self(), name);
      try {
        result.emplace(body());
      } catch (const std::exception& e) {
        result.emplace(std::unexpected(failed(std::string_view(e.what()))));
      } catch (...) {
        result.emplace(std::unexpected(failed(std::string_view("unknown exception"))));
      }
    });
    thread.join();
  } catch (const std::exception& e) {
    return std::unexpected(failed(std::string_view(e.what())));
  }
  return std::move(*result);
}

}  // namespace launcher::sync
