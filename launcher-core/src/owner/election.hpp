// The election and the bootstrap decision: how a process that wants to serve a data root as its
// owner daemon wins the owner lock, and learns whether it, the way it was started, is the right
// process to serve; plus the generation self-check that the server's start makes.
//
// A self-update may have left the data root mid-way, and several launcher generations lie side by
// side, one selected; the self-update's answers come through `BootstrapServices`. The window
// process runs the same election and decision only to choose which executable to start as the
// daemon. Everything here runs on the starting thread and blocks it (the lock retry, and the
// self-update's own waits); no other task of the process exists yet.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "error.hpp"
#include "owner/lock.hpp"
#include "selfupdate/bootstrap_services.hpp"

namespace launcher::owner {

// Names the environment the decision reads.
inline constexpr const char* generation_dir_env = "OSTREL_GENERATION_DIR";
inline constexpr const char* dev_mode_env = "OSTREL_DEV_MODE";

struct BootstrapDecision {
  enum class Kind : std::uint8_t {
    serve,       // this process starts the server with the lock it holds
    relaunch,    // `entry` must serve instead, as `version`
    supervised,  // a self-update's target `entry` already serves under supervision
  };
  Kind kind = Kind::serve;
  std::filesystem::path entry;
  std::string version;

  friend bool operator==(const BootstrapDecision&, const BootstrapDecision&) = default;
};

// One attempt at the owner lock; under contention the pre-election observer decides whether to
// retry (`OwnerLock::acquire`), to yield (`LockError` "pre-election observer yields to a live
// holder ({reason}); refusing startup so the holder can contend for the lock"). The observer's
// error is returned. The observer waits by `handoff`.
std::expected<OwnerLock, CoreError> acquire_with_pre_election(
    const std::filesystem::path& data_root, selfupdate::BootstrapServices& services,
    const LockTimings& timings = {}, const selfupdate::HandoffTimings& handoff = {});

// The decision for the running executable (an empty path when the system cannot tell); its
// recovery waits by `handoff`.
std::expected<BootstrapDecision, CoreError> bootstrap_decision(
    const std::filesystem::path& data_root, OwnerLock& held,
    selfupdate::BootstrapServices& services, const selfupdate::HandoffTimings& handoff = {});
// With a self-update journal or a generation pointer in the data root: serve when this process
// is the journal's bound child, else the start-up recovery's outcome decides. Otherwise the first
// install is seeded (development mode from `OSTREL_DEV_MODE` being exactly "1"); no seed serves.
std::expected<BootstrapDecision, CoreError> bootstrap_decision_as(
    const std::filesystem::path& data_root, OwnerLock& held,
    const std::filesystem::path& executable, selfupdate::BootstrapServices& services,
    const selfupdate::HandoffTimings& handoff = {});

// Serve when `executable` lies inside `generation` (and `OSTREL_GENERATION_DIR`, when set, names
// that same generation); otherwise relaunch its entry executable as `version`.
std::expected<BootstrapDecision, CoreError> relaunch(const std::filesystem::path& generation,
                                                     const std::string& version,
                                                     const std::filesystem::path& executable,
                                                     selfupdate::BootstrapServices& services);
std::expected<BootstrapDecision, CoreError> supervised(const std::filesystem::path& generation,
                                                       const std::string& version,
                                                       selfupdate::BootstrapServices& services);

// The path with every link resolved as far as it exists: the canonical form when the path
// exists, else the canonical form of its nearest existing ancestor (of the path made absolute)
// with the remaining components appended; the path itself when nothing resolves. Never fails.
std::filesystem::path canonical_existing(const std::filesystem::path& path);

// Starts `entry` as a detached owner daemon: "--owner-daemon", "--root", the data root and, in
// development mode, "--dev"; null standard streams; not waited for.
// `Io` "bootstrap failed to launch {entry}: {os text}".
std::expected<void, CoreError> spawn_owner_entry(const std::filesystem::path& entry,
                                                 const std::filesystem::path& data_root,
                                                 bool dev_mode);

// Refuses a running executable from the install root that is not the selected generation.
// `Io` "cannot locate launcher binary: {os text}"; `NotFound` {"generation pointer", path};
// `InvalidArgument` {"verify_generation_self", ...}; the generation check's own error.
std::expected<void, CoreError> verify_generation_self(const std::filesystem::path& data_root,
                                                      selfupdate::BootstrapServices& services);
std::expected<void, CoreError> verify_generation_self_as(const std::filesystem::path& data_root,
                                                         const std::filesystem::path& executable,
                                                         selfupdate::BootstrapServices& services);

}  // namespace launcher::owner
