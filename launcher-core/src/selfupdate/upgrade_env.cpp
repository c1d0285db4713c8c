/*
 * Carries the upgrade child's identity between the spawner and the child through environment
 * variables. read_upgrade_env validates every companion variable through an injectable lookup, and
 * its no-argument form reads the process environment with getenv. upgrade_env_pairs builds the
 * same variables on the spawning side from the journal, and fresh_upgrade_nonce makes the nonce
 * both sides later compare.
 */
#include "selfupdate/upgrade_env.hpp"

#include <charconv>
#include <cstdlib>

#include "selfupdate/build_identity.hpp"
#include "selfupdate/durable_commit.hpp"
#include "selfupdate/journal.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::selfupdate {
namespace {

// Decimal 1..4294967295, one leading "+" allowed, nothing else around it.
std::optional<std::uint32_t> parse_parent_pid(std::string_view text) {
  // Example: "+42" gives 42, while "+", "++1", "-1", " 7", "0", "42x" and "4294967296" are all
  // refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Requiring a digit first keeps out a second sign, a minus sign or leading whitespace before
  // from_chars runs.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Trailing characters, overflow past 32 bits and a pid of 0 are all rejected.
  if (ec != std::errc{} || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<UpgradeEnv> read_upgrade_env(const EnvLookup& lookup) {
  // An unset variable, or any value other than exactly "1", means this is not an upgrade child.
  if (lookup(upgrade_var) != "1") return std::nullopt;
  auto nonce = lookup(upgrade_nonce_var);
  auto build = lookup(upgrade_expected_build_var);
  auto journal = lookup(upgrade_journal_id_var);
  auto parent = lookup(upgrade_parent_pid_var);
  if (!nonce || !is_lower_hex_digest(*nonce) || !build || !is_lower_hex_digest(*build)) {
    return std::nullopt;
  }
  if (!journal || journal->empty() || !parent) return std::nullopt;
  const auto pid = parse_parent_pid(*parent);
  if (!pid) return std::nullopt;
  // The restart flag is optional: unset or any value other than "1" gives false.
  return UpgradeEnv{*nonce, *build, *journal, *pid, lookup(upgrade_restart_var) == "1"};
}

std::optional<UpgradeEnv> read_upgrade_env() {
  return read_upgrade_env([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

std::expected<std::string, CoreError> fresh_upgrade_nonce() {
  // An error from either UUID is returned unchanged; otherwise the two simple forms are joined.
  auto first = simple_uuid();
  if (!first) return first;
  auto second = simple_uuid();
  if (!second) return second;
  return *first + *second;
}

EnvPairs upgrade_env_pairs(const SelfUpdateJournal& journal, std::string_view nonce,
                           std::uint32_t parent_pid, const std::filesystem::path& data_root,
                           bool restart_child) {
  EnvPairs pairs{
      {upgrade_var, "1"},
      {upgrade_nonce_var, std::string(nonce)},
      {upgrade_expected_build_var, journal.target_build_identity},
      {upgrade_journal_id_var, journal.operation_id},
      {upgrade_parent_pid_var, std::to_string(parent_pid)},
  };
  if (restart_child) pairs.emplace_back(upgrade_restart_var, "1");
  // The data root and generation directory come after the optional restart flag, so the restart
  // variable is sixth when present.
  pairs.emplace_back(upgrade_data_root_var, text::utf8_lossy(data_root.native()));
  pairs.emplace_back(generation_dir_var, journal.target_generation_path);
  return pairs;
}

}  // namespace launcher::selfupdate
