/*
 * Assembles what the client is started with. The argv is the contract's rendered launch argv, with
 * "-cp" and an empty class path slot inserted just before the main class and the session file
 * switch appended last. The environment is the inherited one, with every entry named by an
 * addition dropped, followed by the additions. client_spawn_command bundles these with a null
 * stdin, the given output descriptors and a new session.
 */
#include "launch/client_command.hpp"

#include "codec/utf8.hpp"
#include "launch/client_contract.hpp"
#include "launch/launch_argv.hpp"
#include "text/utf8_lossy.hpp"

extern char** environ;

namespace launcher::launch {

namespace {

constexpr std::string_view classpath_switch = "-cp";
constexpr std::string_view session_file_switch = "--sessionfile=";

}  // namespace

std::expected<ClientArgv, CoreError> build_client_argv(const ClientContract& contract,
                                                       std::string_view home,
                                                       const std::filesystem::path& session_file,
                                                       std::string_view channel,
                                                       const std::vector<std::string>& extra_args) {
  const std::string& session_native = session_file.native();
  const bool session_utf8 = codec::is_valid_utf8(session_native);
  // A session path that is not valid UTF-8 is validated as an empty string, so it cannot pass on
  // the strength of its bytes.
  if (auto checked = validate_supervisor_session_path(session_utf8 ? session_native : "", home,
                                                      /*windows=*/false);
      !checked) {
    return std::unexpected(
        CoreError::invalid_argument(std::string(launch_command), checked.error()));
  }
  auto rendered = render_launch_argv(contract, /*mac=*/false, home, channel, extra_args);
  if (!rendered) {
    return std::unexpected(
        CoreError::invalid_argument(std::string(launch_command), rendered.error()));
  }
  // The tail is the main class followed by the extra arguments. For a rendered [a, b, Main, x]
  // with extras [x], tail_size is 2 and tail_begin points at Main.
  const std::size_t tail_size = std::min(rendered->size(), extra_args.size() + 1);
  const auto tail_begin = rendered->end() - static_cast<std::ptrdiff_t>(tail_size);
  // If anything but the main class sits there, the split would be wrong, so the launch is refused
  // rather than guessing.
  if (tail_size == 0 || *tail_begin != contract.main_class) {
    return std::unexpected(
        CoreError::io("launch argv render diverged from the contract entry point"));
  }
  ClientArgv argv;
  argv.args.assign(rendered->begin(), tail_begin);
  argv.args.emplace_back(classpath_switch);
  // Records the index of the empty entry after "-cp"; the class path is not written into it here.
  argv.classpath_slot = argv.args.size();
  argv.args.emplace_back();
  argv.args.insert(argv.args.end(), tail_begin, rendered->end());
  // Appended after the extra arguments, so the switch is always the final argument.
  argv.args.push_back(std::string(session_file_switch) + text::utf8_lossy(session_native));
  return argv;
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
  // A null environ yields no inherited entries.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // An entry without '=' is matched by its whole text.
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    // Every inherited entry with a name that is added is dropped, duplicates included, so each
    // added name appears exactly once.
    for (const auto& [added, value] : additions) replaced = replaced || added == name;
    if (!replaced) merged.emplace_back(text);
  }
  for (const auto& [name, value] : additions) merged.push_back(name + "=" + value);
  return merged;
}

supervise::SpawnCommand client_spawn_command(const ClientCommand& command) {
  supervise::SpawnCommand spawn;
  spawn.program = command.program;
  spawn.args = command.args;
  spawn.env = merged_environment(command.env_additions);
  spawn.cwd = command.cwd;
  spawn.stdin_stream = supervise::Stdio::null_device();
  spawn.stdout_stream = supervise::Stdio::from_fd(command.stdout_fd);
  spawn.stderr_stream = supervise::Stdio::from_fd(command.stderr_fd);
  // Asks for the client to start in a session of its own.
  spawn.new_session = true;
  return spawn;
}

}  // namespace launcher::launch
