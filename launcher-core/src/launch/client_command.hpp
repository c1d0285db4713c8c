// How a game client process is started: its argument vector, environment, working directory and
// standard streams.
//
// The client learns everything about its launch from its arguments and six `OSTREL_LAUNCH_*`
// environment variables; it runs in a session of its own (so its process group can be signalled
// as one), with standard input on the null device and its output on the monitor's pipes.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "supervise/spawn.hpp"

namespace launcher::launch {

struct ClientContract;  // client_contract.hpp

// The command named by the launch's refusals.
inline constexpr std::string_view launch_command = "launch";

// The rendered vector with an empty element at `classpath_slot`, filled once the snapshot's
// classpath is known: JVM arguments, "-cp", the classpath, the main class, the extra arguments,
// "--sessionfile={session}".
struct ClientArgv {
  std::vector<std::string> args;
  std::size_t classpath_slot = 0;
};

// The session path check and the argument rendering of the contract (its plain JVM array), then
// the splice. Refusals are `InvalidArgument` {"launch", refusal}; a rendered vector that does not
// end in the main class and the extra arguments is `Io` "launch argv render diverged from the
// contract entry point".
std::expected<ClientArgv, CoreError> build_client_argv(const ClientContract& contract,
                                                       std::string_view home,
                                                       const std::filesystem::path& session_file,
                                                       std::string_view channel,
                                                       const std::vector<std::string>& extra_args);

// What the client is told about its launch.
struct LaunchEnvironment {
  std::string nonce;
  std::filesystem::path ack_dir;
  std::string game;
  std::string channel;
  std::string version;
  std::string home;
};

// The six variables in their fixed order: NONCE, ACK_DIR, GAME, CHANNEL, VERSION, PROFILE_HOME.
std::vector<std::pair<std::string, std::string>> launch_environment_variables(
    const LaunchEnvironment& env);

// The daemon's environment with `additions` set (a variable of the same name is replaced, not
// repeated), as "NAME=value" entries.
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& additions);

// A client ready to start. The descriptors are borrowed: the caller closes its copies after the
// spawn.
struct ClientCommand {
  std::filesystem::path program;  // argument zero as well
  std::vector<std::string> args;  // after argument zero
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env_additions;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// The spawn of the client: null standard input, the two descriptors as standard output and error,
// the working directory, the merged environment and a new session (whose failure fails the
// spawn). It runs through `supervise::spawn_serialized`.
supervise::SpawnCommand client_spawn_command(const ClientCommand& command);

}  // namespace launcher::launch
