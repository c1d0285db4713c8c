// "dev.resolve_runtime": a developer's runtime envelope resolved through the development runtime
// store (or the system Java, when asked for and opted into).

#include <pthread.h>

#include <array>
#include <optional>
#include <thread>

#include "crypto/uuid.hpp"
#include "install/deferred_http_fetcher.hpp"
#include "runtime/dev_descriptor.hpp"
#include "runtime/system_java.hpp"
#include "service/default_core_service.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::service {

namespace {

CoreError runtime_worker_failed(std::string_view what) {
  return CoreError::io("runtime worker failed: " + std::string(what));
}

// Runs the resolution on a thread of its own and waits for it; a thread that cannot start, or a
// resolution that ends by an exception, gives Io "runtime worker failed: {}".
template <class Body>
std::expected<runtime::RuntimeResolution, CoreError> on_runtime_thread(Body body) {
  std::optional<std::expected<runtime::RuntimeResolution, CoreError>> result;
  try {
    std::thread thread([&] {
      pthread_setname_np(pthread_self(), "runtime");
      try {
        result.emplace(body());
      } catch (const std::exception& e) {
        result.emplace(std::unexpected(runtime_worker_failed(e.what())));
      } catch (...) {
        result.emplace(std::unexpected(runtime_worker_failed("unknown exception")));
      }
    });
    thread.join();
  } catch (const std::exception& e) {
    return std::unexpected(runtime_worker_failed(e.what()));
  }
  return std::move(*result);
}

}  // namespace

Result<api::DevResolveRuntimeResponse> DefaultCoreService::dev_resolve_runtime(
    const api::DevResolveRuntimeRequest& request) {
  if (auto gate = check_dev("dev.resolve_runtime"); !gate) return std::unexpected(gate.error());
  auto envelope = runtime::parse_dev_descriptor(request.descriptor);
  if (!envelope) return std::unexpected(std::move(envelope.error()));

  if (!envelope->runtime) {
    auto java = runtime::resolve_system_java(envelope->game, runtime::admitted_java_major);
    if (!java) return std::unexpected(std::move(java.error()));
    return api::DevResolveRuntimeResponse{text::utf8_lossy(java->native())};
  }

  auto store = dev_runtime_store();
  if (!store) return std::unexpected(CoreError::io("dev runtime root not configured"));
  // Made only if the runtime has to be downloaded: a cached one is revalidated from its files.
  const install::DeferredHttpFetcher fetcher(std::array{envelope->runtime->url}, setup_.fetch);
  auto uuid = crypto::random_uuid();
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  runtime::RuntimeOpts opts;
  opts.operation_id = "runtime-" + *uuid;
  runtime::RuntimeRequest runtime_request{envelope->game, std::move(*envelope->runtime),
                                          envelope->arch, envelope->os};
  // The gate takes the owner state's lock only around a removal, so commands and events go on
  // while the runtime downloads; without an owner state nothing is protected.
  owner::SharedOwnerState state = setup_.state;
  if (!state) {
    auto fresh = owner::OwnerState::create();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    state = std::make_shared<owner::LockedOwnerState>(std::move(*fresh));
  }
  const runtime::ProtectionGate gate(std::move(state));
  auto resolved =
      on_runtime_thread([&] { return store->resolve_raw(runtime_request, fetcher, opts, gate); });
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return api::DevResolveRuntimeResponse{text::utf8_lossy(resolved->java_path.native())};
}

}  // namespace launcher::service
