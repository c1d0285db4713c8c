// How the upgrade child's coordinator ends when it does not go on to serve: the line it writes on
// standard error, whether it stops its owner server first, and the exit code. A stand-down gives
// the data root back (the server stops, exit 0); a lost arbitration or an unreadable identity
// leaves everything as it stands for the party that won (exit 1).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "selfupdate/clock.hpp"

namespace launcher::owner {
class OwnerServer;
}

namespace launcher::app {

enum class CoordinatorEnd {
  fenced_during_readiness,
  readiness_deadline_elapsed,
  commit_lost,
  fenced_awaiting_parent,
  fenced_before_finalization,
  identity_uninspectable,
  finalize_lost,
  finalize_superseded,
};

struct CoordinatorExit {
  std::optional<std::string> line;  // none: nothing is written
  bool stops_server = false;
  int exit_code = 0;

  friend bool operator==(const CoordinatorExit&, const CoordinatorExit&) = default;
};

// `detail` is the finalization error's text for `finalize_superseded`; ignored otherwise.
CoordinatorExit coordinator_exit(CoordinatorEnd end, std::string_view detail = {});

// The readiness loop's check before each poll: none while it may go on. A lost authority comes
// first; the deadline counts whole seconds only, so it passes once they exceed `deadline`.
std::optional<CoordinatorEnd> readiness_stand_down(bool authoritative, selfupdate::Duration elapsed,
                                                   selfupdate::Duration deadline);

// Writes the exit's line, stops `server` synchronously when the exit says so, and ends the
// process with its code.
[[noreturn]] void end_coordinator(owner::OwnerServer& server, const CoordinatorExit& exit);

}  // namespace launcher::app
