#include "launch/runtime_resolve.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "crypto/uuid.hpp"
#include "install/deferred_http_fetcher.hpp"
#include "install/platform.hpp"
#include "net/fetch_config.hpp"
#include "runtime/protection_gate.hpp"
#include "runtime/request.hpp"
#include "runtime/store.hpp"

namespace launcher::launch {

runtime::RuntimeRequest runtime_request_for(const VerifiedLaunchBundle& bundle) {
  runtime::RuntimeRequest request;
  request.game = bundle.game;
  request.descriptor = bundle.runtime;
  if (auto platform = install::current_platform()) {
    request.os = platform->first;
    request.arch = platform->second;
  }
  return request;
}

std::expected<runtime::RuntimeResolution, CoreError> run_runtime_resolve(
    const runtime::RuntimeStore& store, const runtime::RuntimeRequest& request,
    const net::FetchConfig& fetch, const owner::SharedOwnerState& state) {
  // Made only if the runtime has to be downloaded: a cached one is revalidated from its files.
  const install::DeferredHttpFetcher fetcher(std::array{request.descriptor.url}, fetch);
  auto label = crypto::random_uuid();
  if (!label) return std::unexpected(std::move(label.error()));
  runtime::RuntimeOpts opts;
  opts.operation_id = fmt::format("launch-runtime-{}", *label);
  owner::SharedOwnerState gate_state = state;
  if (!gate_state) {
    auto fresh = owner::OwnerState::create();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    gate_state = std::make_shared<owner::LockedOwnerState>(std::move(*fresh));
  }
  // The owner state is not locked here: the store takes its lock only around its lease checks,
  // so other work on the state goes on while a runtime downloads.
  const runtime::ProtectionGate gate(std::move(gate_state));

  std::optional<std::expected<runtime::RuntimeResolution, CoreError>> result;
  bool worker_threw = false;
  try {
    std::thread worker([&] {
      try {
        result = store.resolve_raw(request, fetcher, opts, gate);
      } catch (...) {
        worker_threw = true;
      }
    });
    worker.join();
  } catch (const std::system_error& error) {
    return std::unexpected(CoreError::io(fmt::format("runtime worker failed: {}", error.what())));
  }
  if (worker_threw || !result)
    return std::unexpected(CoreError::io("runtime worker thread failed"));
  return std::move(*result);
}

}  // namespace launcher::launch
