/*
 * Turns a command name into one call on the service, by comparing the name against a fixed table
 * in order. Before the table runs, the effective operation id is written into the params. Most
 * entries go through `with_record`, which decodes the request record and then runs the method
 * either on the calling thread or through `run_blocking` on a detached worker. Entries without
 * parameters go through `without_record`. The health ping and `dev.watch` build their replies
 * inline. Every success is encoded to a JSON value by `as_value`.
 */
#include "owner/dispatch.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "service/params.hpp"

namespace launcher::owner {
namespace {

using json = nlohmann::ordered_json;
using service::CoreApi;
using service::Result;

// Where an operation executes. `dispatch_command` fixes the choice for each command.
enum class Runs { on_connection, on_worker };

// An error passes through unchanged. A success is encoded by the codec into the reply's value.
template <class T>
OpResult as_value(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return codec::to_value(*result);
}

// Runs `operation` on a worker thread of its own and waits for it. The worker holds its own
// shares of the service and the admission guard and lets go of the guard first.
template <class T>
Result<T> run_blocking(const std::string& command, const ServicePtr& service, const GuardPtr& guard,
                       std::function<Result<T>(CoreApi&)> operation) {
  // Shared by the caller and the worker. The worker calls `notify_all` after releasing the mutex,
  // and the woken caller may already have returned by then, so the worker's own share keeps the
  // condition variable alive.
  struct Handoff {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> result;
  };
  auto handoff = std::make_shared<Handoff>();
  // Copying the service and guard pointers gives the worker its own shares, so both stay alive for
  // the whole operation whatever the caller does.
  auto run = [handoff, command, service = ServicePtr(service), guard = GuardPtr(guard),
              operation = std::move(operation)]() mutable {
    std::optional<Result<T>> result;
    // Every exception becomes an `Io` error "{command} worker failed: ..." instead of leaving the
    // detached thread, where an uncaught exception would terminate the process.
    try {
      result = operation(*service);
    } catch (const std::exception& e) {
      result =
          std::unexpected(CoreError::io(fmt::format("{} worker failed: {}", command, e.what())));
    } catch (...) {
      result =
          std::unexpected(CoreError::io(fmt::format("{} worker failed: unknown failure", command)));
    }
    // The guard is dropped before the result is handed over, so the gate stops counting this work
    // before the caller can write its reply.
    guard.reset();
    service.reset();
    {
      std::lock_guard lock(handoff->mutex);
      handoff->result = std::move(result);
    }
    handoff->done.notify_all();
  };
  try {
    // Creating a thread can throw `std::system_error`. In that case `run` never started, so
    // nothing is waited for and the error is returned with the same prefix.
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(CoreError::io(fmt::format("{} worker failed: {}", command, e.what())));
  }
  std::unique_lock lock(handoff->mutex);
  // The predicate covers a worker that finished before the wait began, as well as spurious
  // wakeups.
  handoff->done.wait(lock, [&] { return handoff->result.has_value(); });
  return std::move(*handoff->result);
}

// Reads the record, runs the operation where the table says, and writes the reply as a value.
template <class Request, class Response>
OpResult with_record(const std::string& command, const json& params, Runs runs,
                     const ServicePtr& service, const GuardPtr& guard,
                     Result<Response> (CoreApi::*method)(const Request&)) {
  // A params error returns before anything runs, on either path.
  auto request = service::decode_params<Request>(command, params);
  if (!request) return std::unexpected(std::move(request.error()));
  // On the connection thread the method is called directly through the caller's service, and the
  // guard is not touched.
  if (runs == Runs::on_connection) return as_value(((*service).*method)(*request));
  // The decoded request is moved into the lambda, so the worker owns it for as long as the call
  // lasts.
  return as_value(run_blocking<Response>(
      command, service, guard,
      [method, request = std::move(*request)](CoreApi& api) { return (api.*method)(request); }));
}

// Used for commands without a request record: `params` is never read, and the call always runs on
// the connection thread.
template <class Response>
OpResult without_record(const ServicePtr& service, Result<Response> (CoreApi::*method)()) {
  return as_value(((*service).*method)());
}

}  // namespace

// The id is applied before any decoding, so the request record already carries it when the
// command's method receives it.
OpResult dispatch_command(const ServicePtr& service, const GuardPtr& guard,
                          const std::string& command, json params,
                          const std::optional<std::string>& effective_operation_id) {
  apply_effective_operation_id(command, params, effective_operation_id);
  const auto& p = params;
  const auto& s = service;
  const auto& g = guard;
  constexpr auto here = Runs::on_connection;
  constexpr auto worker = Runs::on_worker;
  // The first matching name wins. Each name appears once, so the order affects only how many
  // comparisons a command costs.
  if (command == "launch") return with_record(command, p, here, s, g, &CoreApi::launch);
  if (command == "get_settings") return without_record(s, &CoreApi::get_settings);
  if (command == "set_settings") return with_record(command, p, here, s, g, &CoreApi::set_settings);
  if (command == "verify_files") {
    return with_record(command, p, worker, s, g, &CoreApi::verify_files);
  }
  if (command == "check_updates") {
    return with_record(command, p, worker, s, g, &CoreApi::check_updates);
  }
  if (command == "install_update") {
    return with_record(command, p, worker, s, g, &CoreApi::install_update);
  }
  if (command == "stop_instance") {
    return with_record(command, p, here, s, g, &CoreApi::stop_instance);
  }
  if (command == "focus_instance") {
    return with_record(command, p, here, s, g, &CoreApi::focus_instance);
  }
  if (command == "list_instances") {
    return with_record(command, p, here, s, g, &CoreApi::list_instances);
  }
  if (command == "fetch_news") return with_record(command, p, worker, s, g, &CoreApi::fetch_news);
  if (command == "get_important") {
    return with_record(command, p, here, s, g, &CoreApi::get_important);
  }
  if (command == "get_news") return with_record(command, p, here, s, g, &CoreApi::get_news);
  if (command == "list_games") return without_record(s, &CoreApi::list_games);
  if (command == "snapshot") return without_record(s, &CoreApi::snapshot);
  if (command == "cancel_operation") {
    return with_record(command, p, here, s, g, &CoreApi::cancel_operation);
  }
  if (command == "migrate_existing") {
    return with_record(command, p, here, s, g, &CoreApi::migrate_existing);
  }
  if (command == "self_update_check") {
    return with_record(command, p, worker, s, g, &CoreApi::self_update_check);
  }
  if (command == "apply_self_update") {
    return with_record(command, p, worker, s, g, &CoreApi::apply_self_update);
  }
  if (command == "self_update_activation_status") {
    return without_record(s, &CoreApi::build_activation_proof);
  }
  // `record_health_ping` only answers yes or no, so a refusal gets one fixed message. An accepted
  // ping always gets `{"status":"accepted","fenced":true}`.
  if (command == "self_update_health_ping") {
    auto ping = service::decode_params<selfupdate::HealthPing>(command, p);
    if (!ping) return std::unexpected(std::move(ping.error()));
    if (!s->record_health_ping(*ping)) {
      return std::unexpected(CoreError::invalid_argument(
          command, "health ping rejected: unexpected operation, nonce, build, or process"));
    }
    json accepted = json::object();
    accepted["status"] = "accepted";
    accepted["fenced"] = true;
    return accepted;
  }
  if (command == "dev.watch") {
    auto request = service::decode_params<api::DevWatchRequest>(command, p);
    if (!request) return std::unexpected(std::move(request.error()));
    // Only the failure of `dev_watch` matters here; its success value is discarded and the reply
    // is always `{"watching":true}`.
    if (auto watched = s->dev_watch(request->raw); !watched) {
      return std::unexpected(std::move(watched.error()));
    }
    json watching = json::object();
    watching["watching"] = true;
    return watching;
  }
  if (command == "dev.resolve_runtime") {
    return with_record(command, p, worker, s, g, &CoreApi::dev_resolve_runtime);
  }
  if (command == "dev.verify_manifest") {
    return with_record(command, p, here, s, g, &CoreApi::dev_verify_manifest);
  }
  if (command == "dev.validate_catalog") {
    return with_record(command, p, here, s, g, &CoreApi::dev_validate_catalog);
  }
  // Any name outside the table, for example "lanch", fails with `InvalidArgument` "Unknown
  // command: lanch".
  return std::unexpected(CoreError::invalid_argument(command, "Unknown command: " + command));
}

}  // namespace launcher::owner
