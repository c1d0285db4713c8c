// The compiled-in launch contract of each game's Java client: its main class, the JVM argument
// arrays it was published with, the switch that redirects its data root, its data directory, the
// property that receives the launch channel and its cap on live instances. The launcher never
// works out at run time how to start a client; it reads this.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::launch {

// The two games with a contract; every list covering both names bava first.
enum class ContractGame : std::uint8_t { Bava, Ostrel };

// The game id: "bava" or "ostrel".
std::string_view contract_game_id(ContractGame game);

// 40 lowercase hexadecimal characters naming one commit of a client source repository.
using CommitSha = std::string;

struct JvmMatrix {
  std::string array_name;  // "clientJvm17Arguments"
  std::vector<std::string> args;
  std::string mac_array_name;  // "clientJvm17MacArguments"
  std::vector<std::string> mac_args;
  friend bool operator==(const JvmMatrix&, const JvmMatrix&) = default;
};

// What a contract was read from; no launch decision reads it.
struct Provenance {
  std::string repository;
  CommitSha commit;
  std::vector<std::string> source_paths;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct ClientContract {
  ContractGame game = ContractGame::Ostrel;
  std::string main_class;
  std::string jar_layout;
  std::string data_dir;             // joined to the client's home and created by the spawn
  std::string data_root_mechanism;  // "-Duser.home"
  JvmMatrix jvm;
  std::optional<std::string> channel_property;  // none: the client takes no channel
  std::optional<std::uint32_t> max_instances;   // none: no cap; the manifest's value wins
  Provenance provenance;

  // Fresh values, equal on every call.
  static ClientContract ostrel();
  static ClientContract bava();

  friend bool operator==(const ClientContract&, const ClientContract&) = default;
};

// The contract of game id "ostrel" or "bava"; none for any other id.
std::optional<ClientContract> contract_for_game(std::string_view game);

}  // namespace launcher::launch
