#include "launch/client_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <system_error>

extern char** environ;

namespace launcher::launch {

namespace {

constexpr std::string_view null_device = "/dev/null";

// Frees the spawn attribute objects however the spawn ends.
struct SpawnAttributes {
  posix_spawn_file_actions_t files{};
  posix_spawnattr_t attributes{};
  SpawnAttributes() {
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnAttributes() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

std::expected<ClientArgv, CoreError> build_client_argv(const ClientContract&, std::string_view,
                                                       const std::filesystem::path&,
                                                       std::string_view,
                                                       const std::vector<std::string>&) {
  return std::unexpected(CoreError::io("launch argv render is not available yet"));
}

std::vector<std::pair<std::string, std::string>> launch_environment_variables(
    const LaunchEnvironment& env) {
  return {
      {"OSTREL_LAUNCH_NONCE", env.nonce},     {"OSTREL_LAUNCH_ACK_DIR", env.ack_dir.string()},
      {"OSTREL_LAUNCH_GAME", env.game},       {"OSTREL_LAUNCH_CHANNEL", env.channel},
      {"OSTREL_LAUNCH_VERSION", env.version}, {"OSTREL_LAUNCH_PROFILE_HOME", env.home},
  };
}

std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> merged;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    bool replaced = false;
    for (const auto& [added, value] : additions) replaced = replaced || added == name;
    if (!replaced) merged.emplace_back(text);
  }
  for (const auto& [name, value] : additions) merged.push_back(name + "=" + value);
  return merged;
}

std::expected<pid_t, std::error_code> spawn_client_process(const ClientCommand& command) {
  std::vector<std::string> argv_text;
  argv_text.push_back(command.program.string());
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto env_text = merged_environment(command.env_additions);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  SpawnAttributes spawn;
  const std::string null_path(null_device);
  int rc = posix_spawn_file_actions_addopen(&spawn.files, 0, null_path.c_str(), O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.files, command.stdout_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.files, command.stderr_fd, 2);
  if (rc == 0 && !command.cwd.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&spawn.files, command.cwd.c_str());
  }
  // The daemon blocks the signals it waits for; the client starts with none blocked and the
  // default disposition of those it may receive.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&spawn.attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, argv[0], &spawn.files, &spawn.attributes, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return pid;
}

}  // namespace launcher::launch
