// What every connection of the owner's IPC server shares: the authority gate, the owner state,
// the command service, the published discovery record, the operation table, the shutdown signal,
// the data root, the self-update journal reader and the server's time limits. Built once by the
// server's start; read-only afterwards and shared by reference count with every connection
// thread, so a thread that outlives the server keeps what it uses alive.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "owner/authority_gate.hpp"
#include "owner/discovery.hpp"
#include "owner/journal.hpp"
#include "owner/operations.hpp"
#include "owner/shutdown_signal.hpp"
#include "owner/state.hpp"
#include "service/core_api.hpp"

namespace launcher::owner {

inline constexpr std::size_t connection_limit = 32;

struct ServerTimings {
  // The first frame, and every read before the first matching token, counted from the accept.
  std::chrono::nanoseconds pre_auth_budget = std::chrono::seconds(5);
  // Every read after the first matching token, counted from the start of the read.
  std::chrono::nanoseconds inactivity_limit = std::chrono::seconds(60);
  // Every frame written.
  std::chrono::nanoseconds write_limit = std::chrono::seconds(5);
};

struct ServerContext {
  std::shared_ptr<AuthorityGate> gate;
  SharedOwnerState state;
  std::shared_ptr<service::CoreApi> service;
  IpcInfo info;  // as published
  std::shared_ptr<OperationTable> operations;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::filesystem::path data_root;
  std::shared_ptr<const SelfUpdateJournalReader> journal;
  ServerTimings timings;
};

}  // namespace launcher::owner
