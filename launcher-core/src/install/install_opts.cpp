/*
 * Implements the version request parser and matcher, a one-shot gate that holds an install run
 * until released, and the factory for a run's options. `parse` turns text into one of three forms
 * and `matches_manifest` compares that form with a manifest's digest and release sequence. A
 * `CommitBarrier` keeps its state behind a shared pointer, so copies of one barrier share a single
 * released flag.
 */
#include "install/install_opts.hpp"

#include <charconv>
#include <condition_variable>
#include <mutex>

namespace launcher::install {

std::expected<VersionSpec, CoreError> VersionSpec::parse(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(
        CoreError::invalid_argument("install_update", "version must not be empty"));
  }
  if (text == "latest") return VersionSpec(Latest{});
  std::string_view digits = text;
  // A single leading '+' is dropped before the digit check, so "+42" becomes Sequence{42}.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const bool all_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (all_digits) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A run of digits too long for 64 bits fails here and falls through to a Digest holding the
    // original text, '+' included.
    if (ec == std::errc{} && end == digits.data() + digits.size())
      return VersionSpec(Sequence{value});
  }
  return VersionSpec(Digest{std::string(text)});
}

bool VersionSpec::matches_manifest(std::string_view digest, std::uint64_t release_sequence) const {
  if (const auto* sequence = std::get_if<Sequence>(&form_))
    return sequence->value == release_sequence;
  if (const auto* wanted = std::get_if<Digest>(&form_)) return wanted->text == digest;
  // Latest matches any manifest.
  return true;
}

struct CommitBarrier::State {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
};

std::shared_ptr<CommitBarrier::State> CommitBarrier::make_state() {
  return std::make_shared<State>();
}

void CommitBarrier::release() {
  {
    const std::lock_guard lock(state_->mutex);
    // The flag is set under the mutex so a waiter cannot miss it between checking it and sleeping;
    // the notify follows the unlock.
    state_->released = true;
  }
  state_->released_cv.notify_all();
}

void CommitBarrier::wait() {
  std::unique_lock lock(state_->mutex);
  // The predicate returns at once if `release` already ran and absorbs spurious wakeups.
  state_->released_cv.wait(lock, [&] { return state_->released; });
}

InstallOpts InstallOpts::make(std::string operation_id, VersionSpec version, std::uint64_t now) {
  InstallOpts opts;
  opts.operation_id = std::move(operation_id);
  opts.version = std::move(version);
  opts.now = now;
  return opts;
}

}  // namespace launcher::install
