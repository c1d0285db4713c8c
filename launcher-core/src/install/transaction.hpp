// One install transaction: a verified manifest becomes the committed, verified, active generation
// of its game and channel, or the run ends with the first failure and leaves the previous
// generation active and no staging of its own behind (unless a failpoint keeps it).
//
// Blocks the calling thread (the install's own); the concurrent downloads run on worker threads
// joined before staging ends. The options' cancel flag and hooks are shared with other threads.
// Installs of one game and channel are serialized by the target's lock where they read or switch
// its record; two runs may stage at once and the later commit is refused as superseded.
#pragma once

#include <expected>

#include "error.hpp"
#include "install/artifact_fetch.hpp"
#include "install/install_opts.hpp"
#include "install/outcome.hpp"
#include "trust/receipt.hpp"

namespace launcher::install {

class InstallStore;

// The outcome (`up_to_date` when the active generation already is that manifest, intact), or the
// first failure: the request checks, Cancelled {operation_id}, Io "install manifest bytes do not
// match the install receipt digest", the quarantine Conflict (also for a target whose record
// cannot be read), the record read, Io "game dir open failed: {}", "staging root open failed: {}",
// "staging create failed: {}", staging's errors (with any staging clean-up failure folded in), Io
// "failpoint: crash before commit", and the commit's.
std::expected<InstallOutcome, CoreError> install(const InstallStore& store,
                                                 const trust::InstallInput& input,
                                                 const ArtifactFetch& fetcher, InstallOpts opts);

}  // namespace launcher::install
