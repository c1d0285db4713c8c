// The upgrade environment: how a self-update tells a newer launcher generation that it starts as
// an upgrade child, and which update it belongs to. The spawner builds the variables; the child
// reads them. Present only when `OSTREL_UPGRADE` is exactly "1" and every companion is valid: a
// nonce and an expected build of 64 lowercase hexadecimal characters, a non-empty journal id, a
// parent pid in decimal (one leading "+" allowed) from 1 to 4294967295; the restart flag is
// optional and true exactly when "1". Any invalid value means there is none. Any thread.
//
// Stable: the variable names and their value forms.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "selfupdate/process_ops.hpp"

namespace launcher::selfupdate {

struct SelfUpdateJournal;

inline constexpr const char* upgrade_var = "OSTREL_UPGRADE";
inline constexpr const char* upgrade_nonce_var = "OSTREL_UPGRADE_NONCE";
inline constexpr const char* upgrade_expected_build_var = "OSTREL_UPGRADE_EXPECTED_BUILD";
inline constexpr const char* upgrade_journal_id_var = "OSTREL_UPGRADE_JOURNAL_ID";
inline constexpr const char* upgrade_parent_pid_var = "OSTREL_UPGRADE_PARENT_PID";
inline constexpr const char* upgrade_restart_var = "OSTREL_UPGRADE_RESTART";
inline constexpr const char* upgrade_data_root_var = "OSTREL_UPGRADE_DATA_ROOT";
inline constexpr const char* generation_dir_var = "OSTREL_GENERATION_DIR";
// Always foreign to a probe: no generation runs inside an AppImage mount.
inline constexpr const char* appimage_var = "APPIMAGE";

struct UpgradeEnv {
  std::string nonce;           // 64 lowercase hexadecimal characters
  std::string expected_build;  // 64 lowercase hexadecimal characters
  std::string journal_id;
  std::uint32_t parent_pid = 0;
  bool restart_child = false;

  friend bool operator==(const UpgradeEnv&, const UpgradeEnv&) = default;
};

// `lookup` answers an environment variable's value, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

std::optional<UpgradeEnv> read_upgrade_env(const EnvLookup& lookup);
std::optional<UpgradeEnv> read_upgrade_env();

// A fresh nonce: two random version 4 UUIDs in simple form, joined (64 lowercase hex).
std::expected<std::string, CoreError> fresh_upgrade_nonce();

// The probe's variables in spawn order: the seven of every probe (the data root as text with
// bytes that are not UTF-8 replaced by U+FFFD, the journal's target generation and build, its
// operation id), plus `OSTREL_UPGRADE_RESTART` "1" for a restart child.
EnvPairs upgrade_env_pairs(const SelfUpdateJournal& journal, std::string_view nonce,
                           std::uint32_t parent_pid, const std::filesystem::path& data_root,
                           bool restart_child);

}  // namespace launcher::selfupdate
