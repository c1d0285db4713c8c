/*
 * Maps each terminal kind to the status word stored in instance records.
 */
#include "supervise/live_state.hpp"

namespace launcher::supervise {

std::string_view status_word(TerminalKind kind) {
  switch (kind) {
    case TerminalKind::Stopped:
      return "stopped";
    case TerminalKind::Crashed:
      return "crashed";
    case TerminalKind::Failed:
      return "failed";
    case TerminalKind::Timeout:
      return "timeout";
  }
  // Reached only for a value outside the four enumerators; it falls back to "stopped".
  return "stopped";
}

}  // namespace launcher::supervise
