// The upgrade child's operations in the self-update core: recognising its binding in the journal
// (the process the journal bound, running the build it was bound to), entering "stabilizing",
// measuring how long its own owner has been ready, committing the activation through the
// operation's commit gate and finalising the journal. Also `self_matches_binding`, which the
// owner's bootstrap asks before it recovers a journal.
//
// Errors are `InvalidArgument` "apply_self_update" unless named otherwise. Every operation runs
// on the calling thread; waiting goes through the clock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/platform.hpp"
#include "error.hpp"
#include "selfupdate/clock.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/layout.hpp"
#include "selfupdate/upgrade_env.hpp"

namespace launcher::selfupdate {

class ProcessOps;

inline constexpr std::chrono::milliseconds binding_poll_interval{50};

// A successful binding: the journal as read when it was recognised, the environment and the
// build identity recomputed from the child's own generation.
struct ChildProbe {
  SelfUpdateJournal journal;
  UpgradeEnv env;
  std::string build_identity;
};

// Polls the journal every 50 ms until it binds this process, or fails "upgrade child never
// observed its durable binding; exiting without contending" after `timeout`. A journal read
// error or a binding check error ends the wait with it.
std::expected<ChildProbe, CoreError> child_await_binding(const SelfUpdateLayout& layout,
                                                         ProcessOps& ops, SelfUpdateClock& clock,
                                                         const UpgradeEnv& env,
                                                         const std::filesystem::path& executable,
                                                         catalog::OsName os, Duration timeout);

// None while `journal` does not bind this process ("probing", or "activation_complete" for a
// restart child, with its pid and nonce); an error once it binds this pid and nonce but the
// identity, the generation or the build does not hold.
std::expected<std::optional<ChildProbe>, CoreError> child_check_binding(
    const SelfUpdateJournal& journal, ProcessOps& ops, const UpgradeEnv& env,
    const std::filesystem::path& executable, catalog::OsName os);

// Whether this process is the child that the journal in `data_root` binds (its operation, pid,
// nonce and live identity). Never fails.
bool self_matches_binding(const std::filesystem::path& data_root);

// The probe's journal rewritten as "stabilizing", once the pointer's active slot names this
// verified build.
std::expected<SelfUpdateJournal, CoreError> child_enter_stabilizing(const SelfUpdateLayout& layout,
                                                                    const ChildProbe& probe,
                                                                    SelfUpdateClock& clock);

// When readiness was first seen without a break since; none: not ready at the last poll.
using ReadinessTracker = std::optional<Duration>;

// Whether this process's own owner has served the bound activation for at least `required`
// without a break (each check bounded by `status_timeout`). Never fails: every obstacle is "not
// ready" and clears the tracker.
bool child_readiness_poll(const SelfUpdateLayout& layout, std::string_view operation_id,
                          std::string_view nonce, std::string_view build_identity,
                          SelfUpdateClock& clock, ReadinessTracker& tracker, Duration required,
                          Duration status_timeout);

// True when this child won the operation's `gate_kind` gate ("handoff", or "restart") and
// recorded "activation_complete"; false when the gate was lost (nothing written).
std::expected<bool, CoreError> child_commit_activation(const SelfUpdateLayout& layout,
                                                       const SelfUpdateJournal& stabilized,
                                                       std::string_view gate_kind,
                                                       SelfUpdateClock& clock);

// Clears the bound triple of the committed operation's journal and removes its sidecars.
std::expected<SelfUpdateJournal, CoreError> finalize_activation(const SelfUpdateLayout& layout,
                                                                std::string_view operation_id,
                                                                SelfUpdateClock& clock);

}  // namespace launcher::selfupdate
