// The pre-election observer: before a starting owner contends for a held owner lock, decide
// whether the holder may be a self-update winner busy proving its activation (step aside) or not
// (contend). A bound holder that stays silent for the whole window and loses its arbitration gate
// is only asked to shut down cooperatively; the observer never keeps the owner lock and never
// sends a signal.
//
// Blocks the calling thread for up to the pre-election window plus the cooperative wait; time
// only through the clock, processes only through the ops.
#pragma once

#include <expected>
#include <string>

#include "error.hpp"
#include "selfupdate/handoff_timings.hpp"
#include "selfupdate/layout.hpp"

namespace launcher::selfupdate {

class HandoffHooks;
class ProcessOps;
class SelfUpdateClock;

// Contend for the lock, or step aside for a live holder.
struct PreElectionVerdict {
  enum class Kind : std::uint8_t { proceed, yield };
  Kind kind = Kind::proceed;
  std::string reason;  // why to yield; empty when proceeding

  static PreElectionVerdict proceed() { return {}; }
  static PreElectionVerdict yield(std::string why) { return {Kind::yield, std::move(why)}; }
  friend bool operator==(const PreElectionVerdict&, const PreElectionVerdict&) = default;
};

// Lock failures other than a lock held elsewhere, journal read failures, an unknown state word
// and gate or arbitration failures are errors.
std::expected<PreElectionVerdict, CoreError> observe_pre_election(const SelfUpdateLayout& layout,
                                                                  const HandoffTimings& timings,
                                                                  ProcessOps& ops,
                                                                  SelfUpdateClock& clock,
                                                                  HandoffHooks& hooks);

}  // namespace launcher::selfupdate
