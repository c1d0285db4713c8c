/*
 * Prepares and runs a launch on a LaunchRoot. The constructor installs the client and writes a
 * shell script as the runtime's java that execs this machine's system java. bundle() describes the
 * installed jar and that script, with SHA-256 digests and sizes taken from the bytes actually
 * written, so verification accepts them. spawn builds a SpawnRequest with fixed values and runs
 * verify_spawn_wait under the root's supervision.
 */
#include "support/client_spawn.hpp"

#include <fmt/format.h>

#include <fstream>

#include "catalog/syntax.hpp"
#include "launch/client_contract.hpp"

namespace launcher::testing {

ClientSpawn::ClientSpawn(LaunchRoot& launch_root)
    : root(launch_root),
      game(launch_root.install_client()),
      runtime_java(launch_root.tree / "runtime/bin/java"),
      runtime_java_bytes(fmt::format("#!/bin/sh\nexec {} \"$@\"\n", system_java().string())) {
  std::filesystem::create_directories(runtime_java.parent_path());
  // The exact text written is kept in runtime_java_bytes so that bundle() hashes the same bytes.
  std::ofstream(runtime_java) << runtime_java_bytes;
  // 0755 makes the script executable.
  std::filesystem::permissions(runtime_java, std::filesystem::perms(0755));
}

launch::VerifiedLaunchBundle ClientSpawn::bundle() const {
  launch::VerifiedLaunchBundle b;
  b.game = game.game;
  b.channel = game.channel;
  b.version = game.digest;
  // The jar is read through a path relative to the root, and its digest and size come from the
  // bytes on disk.
  const auto jar =
      root.tree.read(std::filesystem::relative(game.dir / "client.jar", root.root()).string());
  b.artifacts = {{"client.jar", "https://client.ostrel.example/live/client.jar",
                  catalog::sha256_hex(jar), jar.size(), false}};
  b.runtime.files = {
      {"bin/java", catalog::sha256_hex(runtime_java_bytes), runtime_java_bytes.size()}};
  b.main_class = "net.runelite.client.RuneLite";
  return b;
}

install::ResolvedVersion ClientSpawn::resolved() const {
  return {game.game, game.channel, game.digest, game.dir, game.generation};
}

std::expected<api::LaunchResponse, CoreError> ClientSpawn::spawn(
    std::vector<std::string> args, const std::string& instance_id, launch::SpawnHooks hooks,
    launch::ReadinessTimings readiness) {
  // Fixed values such as "op-1" and profile "main" keep each request the same apart from args, id,
  // hooks and readiness.
  launch::SpawnRequest request{{game.game, game.channel, "main", std::move(args), "op-1", {}, {}},
                               instance_id,
                               1'700'000'000,
                               "main",
                               runtime_java,
                               "runtime-digest",
                               false,
                               std::move(hooks),
                               readiness};
  return launch::verify_spawn_wait(*root.supervision, launch::ClientContract::ostrel(), resolved(),
                                   bundle(), request);
}

}  // namespace launcher::testing
