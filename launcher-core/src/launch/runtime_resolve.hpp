// The managed Java runtime of a launch, resolved through the runtime store on a worker thread of
// its own, with a fetcher allowed only the origin of the bundle runtime's URL. No owner-state
// lock is held across the resolution: the runtime store takes it briefly for its leases.
//
// Blocks the calling thread until the worker ends; any thread.
#pragma once

#include <expected>

#include "error.hpp"
#include "launch/launch_bundle.hpp"
#include "owner/state.hpp"

namespace launcher::net {
class FetchConfig;
}
namespace launcher::runtime {
class RuntimeStore;
struct RuntimeRequest;
struct RuntimeResolution;
}  // namespace launcher::runtime

namespace launcher::launch {

// {the bundle's game, a copy of its runtime descriptor, this build's os and arch}.
runtime::RuntimeRequest runtime_request_for(const VerifiedLaunchBundle& bundle);

// Runs `resolve_raw` with a fetcher of the request's URL origin (header and body stall limits of
// `fetch`), the label "launch-runtime-{uuid}" and a cancel flag nothing sets, on one worker
// thread. `state` may be null: the resolution then gets a fresh empty owner state. A failure to
// build the fetcher is returned unchanged; a worker that throws is `Io` "runtime worker thread
// failed"; a worker that cannot start is `Io` "runtime worker failed: {}".
std::expected<runtime::RuntimeResolution, CoreError> run_runtime_resolve(
    const runtime::RuntimeStore& store, const runtime::RuntimeRequest& request,
    const net::FetchConfig& fetch, const owner::SharedOwnerState& state);

}  // namespace launcher::launch
