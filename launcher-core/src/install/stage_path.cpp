/*
 * Builds a fresh temporary name beside a path from the process id, the wall clock in nanoseconds
 * and a process-wide counter, so names differ between processes by pid and within one process by
 * the counter.
 */
#include "install/stage_path.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "text/utf8_lossy.hpp"

namespace launcher::install {

namespace {

// The name a path without a file name stands for.
constexpr std::string_view nameless_stage_base = "activation.json";

std::atomic<std::uint64_t> stage_counter{0};

}  // namespace

std::filesystem::path unique_stage_path(const std::filesystem::path& path) {
  // The atomic counter alone keeps names distinct within the process, even when two calls read the
  // same clock value.
  const std::uint64_t counter = stage_counter.fetch_add(1);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto signed_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::uint64_t nanos = signed_nanos < 0 ? 0 : static_cast<std::uint64_t>(signed_nanos);
  const bool named = path.has_filename() && path.filename() != "." && path.filename() != "..";
  const std::string base =
      named ? text::utf8_lossy(path.filename().native()) : std::string(nameless_stage_base);
  const std::string name = fmt::format("{}.tmp.{}-{}-{}", base, ::getpid(), nanos, counter);
  return named ? path.parent_path() / name : path / name;
}

}  // namespace launcher::install
