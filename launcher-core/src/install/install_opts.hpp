// What one install run is given besides its verified input: the requested version, the clock
// reading it uses throughout, the shared cancel flag, fault-injection switches and the caller's
// hooks.
//
// The options belong to the run. The cancel flag and the hooks are shared: the run calls the hooks
// on its own thread (and its download workers' threads) while the caller's threads may hold them,
// so hooks must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "install/download_plan.hpp"
#include "install/limits.hpp"
#include "install/outcome.hpp"

namespace launcher::install {

class VersionSpec {
 public:
  struct Latest {
    friend bool operator==(const Latest&, const Latest&) = default;
  };
  struct Sequence {
    std::uint64_t value = 0;
    friend bool operator==(const Sequence&, const Sequence&) = default;
  };
  struct Digest {
    std::string text;
    friend bool operator==(const Digest&, const Digest&) = default;
  };
  using Form = std::variant<Latest, Sequence, Digest>;

  VersionSpec() = default;
  explicit VersionSpec(Form form) : form_(std::move(form)) {}

  // "latest"; an optional '+' then decimal digits fitting 64 bits; else any other text as a
  // digest, unchanged. The empty text is InvalidArgument {"install_update", "version must not be
  // empty"}.
  static std::expected<VersionSpec, CoreError> parse(std::string_view text);

  // A digest is compared byte for byte with `digest` (no case folding).
  bool matches_manifest(std::string_view digest, std::uint64_t release_sequence) const;

  const Form& form() const { return form_; }
  friend bool operator==(const VersionSpec&, const VersionSpec&) = default;

 private:
  Form form_ = Latest{};
};

// Holds a run between staging and commit until `release`; a cancel still reaches the run's last
// check after the wait.
class CommitBarrier {
 public:
  void release();
  void wait();

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

// All off in options made by `InstallOpts::make`.
struct Failpoints {
  std::function<void(const std::string& staging_path)> staged_hook;
  std::shared_ptr<CommitBarrier> commit_barrier;
  bool crash_before_commit = false;
  bool crash_after_commit = false;
};

using OutcomeHook = std::function<void(const InstallOutcome&)>;
using ProgressHook = std::function<void(std::uint64_t done, std::uint64_t total)>;
using PlanHook = std::function<void(const DownloadPlan&)>;

struct InstallOpts {
  std::string operation_id;  // names the staging directory; the id of every Cancelled
  VersionSpec version;
  std::uint64_t now = 0;  // Unix seconds; the run's one clock reading
  CancelFlag cancel = make_cancel_flag();
  Failpoints failpoints;
  InstallLimits limits;
  std::shared_ptr<const OutcomeHook> on_outcome;
  std::shared_ptr<const ProgressHook> on_progress;
  std::shared_ptr<const PlanHook> on_plan;

  // A fresh clear cancel flag, every switch off, no hook, the production limits.
  static InstallOpts make(std::string operation_id, VersionSpec version, std::uint64_t now);

  bool cancelled() const { return cancel->load(); }
  void plan(const DownloadPlan& event) const {
    if (on_plan && *on_plan) (*on_plan)(event);
  }
};

}  // namespace launcher::install
