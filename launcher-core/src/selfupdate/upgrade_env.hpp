// The upgrade environment: how a self-update tells a newer launcher generation that it starts as
// the upgrade child. Present only when `OSTREL_UPGRADE` is "1" and every companion is valid; any
// invalid value means there is none. Reads the environment; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace launcher::selfupdate {

struct UpgradeEnv {
  std::string nonce;           // 64 hexadecimal characters
  std::string expected_build;  // 64 hexadecimal characters
  std::string journal_id;
  std::uint32_t parent_pid = 0;
  bool restart = false;
};

// `lookup` answers an environment variable's value, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

std::optional<UpgradeEnv> read_upgrade_env(const EnvLookup& lookup);
std::optional<UpgradeEnv> read_upgrade_env();

}  // namespace launcher::selfupdate
