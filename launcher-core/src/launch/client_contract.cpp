/*
 * Builds the two compiled-in client contracts and looks one up by game id. Both share one main
 * class and the same data-root switch, and differ in JVM arguments, data directory, channel
 * property and instance cap. `contract_jvm_matrix` turns each game's plain JVM list into the plain
 * array plus a macOS array. The macOS array is that list with one extra switch spliced in before
 * its last element. Each factory builds a new value on every call, so callers may modify what they
 * get back.
 */
#include "launch/client_contract.hpp"

namespace launcher::launch {
namespace {

constexpr std::string_view client_main_class = "net.runelite.client.RuneLite";
constexpr std::string_view home_switch = "-Duser.home";
constexpr std::string_view plain_array_name = "clientJvm17Arguments";
constexpr std::string_view mac_array_name = "clientJvm17MacArguments";
// The macOS arrays carry this one switch more, just before the final "--add-opens".
constexpr std::string_view mac_only_switch = "--add-opens=java.desktop/com.apple.eawt=ALL-UNNAMED";

// `args` must be non-empty, because the insert goes before `end() - 1`. For the ostrel list of
// eight switches, the macOS copy has nine: the extra switch lands at index 7, and
// "--add-opens=java.base/java.lang=ALL-UNNAMED" stays last at index 8.
JvmMatrix contract_jvm_matrix(std::vector<std::string> args) {
  std::vector<std::string> mac = args;
  // The plain vector is copied first so it keeps its original order. It is then moved, not copied,
  // into the result.
  mac.insert(mac.end() - 1, std::string(mac_only_switch));
  return JvmMatrix{std::string(plain_array_name), std::move(args), std::string(mac_array_name),
                   std::move(mac)};
}

}  // namespace

std::string_view contract_game_id(ContractGame game) {
  // Any value other than `Bava` maps to "ostrel", including values outside the enum's two members.
  return game == ContractGame::Bava ? "bava" : "ostrel";
}

ClientContract ClientContract::ostrel() {
  return ClientContract{
      .game = ContractGame::Ostrel,
      .main_class = std::string(client_main_class),
      .jar_layout = "client-<version>.jar + dependency set",
      .data_dir = ".ostrelvonk",
      .data_root_mechanism = std::string(home_switch),
      .jvm = contract_jvm_matrix({"-XX:+DisableAttachMechanism", "-XX:MaxRAMPercentage=25.0",
                                  "-Xss2m", "-XX:CompileThreshold=1500", "-XX:+UseG1GC",
                                  "-XX:+UseStringDeduplication", "-XX:+ExitOnOutOfMemoryError",
                                  "--add-opens=java.base/java.lang=ALL-UNNAMED"}),
      .channel_property = "runelite.channel",
      .max_instances = std::nullopt,
      .provenance =
          Provenance{
              .repository = "ostrel-games/ostrelvonk",
              .commit = "5f0c2e4c8b1d7a39e6f2048d13b5a7c9e0f4d261",
              .source_paths =
                  {"runelite-client/src/main/java/net/runelite/client/RuneLite.java",
                   "runelite-client/src/main/java/net/runelite/client/RuneLiteProperties.java",
                   "ci/bootstrap-base.json", "ci/bootstrap.py"},
          },
  };
}

ClientContract ClientContract::bava() {
  return ClientContract{
      .game = ContractGame::Bava,
      .main_class = std::string(client_main_class),
      .jar_layout = "BavaVONK.jar",
      .data_dir = ".bavavonk",
      .data_root_mechanism = std::string(home_switch),
      .jvm = contract_jvm_matrix({"-XX:+DisableAttachMechanism", "-Xmx768m", "-Xss2m",
                                  "-XX:CompileThreshold=1500",
                                  "--add-opens=java.base/java.lang=ALL-UNNAMED"}),
      .channel_property = std::nullopt,
      .max_instances = 1,
      .provenance =
          Provenance{
              .repository = "bavavonk",
              .commit = "a83e1d07c5f94b26d0e7a15c3f98b4e27d6c0a1f",
              .source_paths = {"runelite-client/src/main/java/net/runelite/client/RuneLite.java",
                               "ci/bootstrap-base.json", "ci/bootstrap.py"},
          },
  };
}

// The comparison is exact and case-sensitive, so "Bava" or " bava" yields none. Ids are taken from
// `contract_game_id`, so they cannot drift from the names used elsewhere.
std::optional<ClientContract> contract_for_game(std::string_view game) {
  if (game == contract_game_id(ContractGame::Ostrel)) return ClientContract::ostrel();
  if (game == contract_game_id(ContractGame::Bava)) return ClientContract::bava();
  return std::nullopt;
}

}  // namespace launcher::launch
