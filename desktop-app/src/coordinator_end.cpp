/*
 * Maps each coordinator ending to its stderr line, server stop and exit code, checks readiness for
 * stand-down, and carries out an exit. Stand-downs stop the server and exit 0; the remaining
 * endings leave the server running and exit 1, some writing nothing. `end_coordinator` is the last
 * call the coordinator makes, since it ends the process.
 */
#include "coordinator_end.hpp"

#include <cstdlib>

#include "owner/owner_server.hpp"
#include "startup.hpp"

namespace launcher::app {

namespace {

CoordinatorExit standing_down(std::string line) {
  // A stand-down always writes its line, stops the server and exits 0.
  return {std::move(line), true, 0};
}

CoordinatorExit leaving_as_is(std::optional<std::string> line) {
  // The server is left running and the process exits 1; the line may be absent.
  return {std::move(line), false, 1};
}

}  // namespace

CoordinatorExit coordinator_exit(CoordinatorEnd end, std::string_view detail) {
  switch (end) {
    case CoordinatorEnd::fenced_during_readiness:
      return standing_down(
          "coordinator standing down: authority fenced during readiness; no commit");
    case CoordinatorEnd::readiness_deadline_elapsed:
      return standing_down(
          "coordinator standing down: absolute readiness deadline elapsed; no commit");
    case CoordinatorEnd::commit_lost:
      // A lost commit writes nothing at all.
      return leaving_as_is(std::nullopt);
    case CoordinatorEnd::fenced_awaiting_parent:
      return standing_down(
          "coordinator standing down: authority fenced while awaiting parent exit; no "
          "finalization");
    case CoordinatorEnd::fenced_before_finalization:
      return standing_down(
          "coordinator standing down: authority fenced before finalization; no finalization");
    case CoordinatorEnd::identity_uninspectable:
      return leaving_as_is("winner identity uninspectable; standing down");
    case CoordinatorEnd::finalize_lost:
      return leaving_as_is("finalize arbitration lost; an observer owns the commit");
    case CoordinatorEnd::finalize_superseded:
      return leaving_as_is("winner superseded during finalize arbitration: " + std::string(detail));
  }
  // Reached only for a value outside the enumerators; treated like a silent exit 1.
  return leaving_as_is(std::nullopt);
}

std::optional<CoordinatorEnd> readiness_stand_down(bool authoritative, selfupdate::Duration elapsed,
                                                   selfupdate::Duration deadline) {
  // Lost authority wins even when the deadline has also passed.
  if (!authoritative) return CoordinatorEnd::fenced_during_readiness;
  // Elapsed time is truncated to whole seconds first: with a 30 s deadline, 30.9 s truncates to 30
  // s and goes on, while 31.0 s stands down.
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) > deadline) {
    return CoordinatorEnd::readiness_deadline_elapsed;
  }
  return std::nullopt;
}

void end_coordinator(owner::OwnerServer& server, const CoordinatorExit& exit) {
  // The line is written before the server stops, so it appears even if shutdown takes time.
  if (exit.line) write_role_line(*exit.line);
  if (exit.stops_server) server.shutdown();
  // `_Exit` skips destructors and atexit handlers, so the server shutdown above is the only
  // cleanup done.
  std::_Exit(exit.exit_code);
}

}  // namespace launcher::app
