#include "selfupdate/upgrade_env.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace launcher::selfupdate {
namespace {

bool is_hex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::optional<UpgradeEnv> read_upgrade_env(const EnvLookup& lookup) {
  if (lookup("OSTREL_UPGRADE") != "1") return std::nullopt;
  auto nonce = lookup("OSTREL_UPGRADE_NONCE");
  auto build = lookup("OSTREL_UPGRADE_EXPECTED_BUILD");
  auto journal = lookup("OSTREL_UPGRADE_JOURNAL_ID");
  auto parent = lookup("OSTREL_UPGRADE_PARENT_PID");
  auto restart = lookup("OSTREL_UPGRADE_RESTART");
  if (!nonce || !is_hex64(*nonce) || !build || !is_hex64(*build)) return std::nullopt;
  if (!journal || journal->empty() || !parent || !restart) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(parent->data(), parent->data() + parent->size(), pid);
  if (ec != std::errc{} || end != parent->data() + parent->size() || pid == 0) return std::nullopt;
  if (*restart != "0" && *restart != "1") return std::nullopt;
  return UpgradeEnv{*nonce, *build, *journal, pid, *restart == "1"};
}

std::optional<UpgradeEnv> read_upgrade_env() {
  return read_upgrade_env([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace launcher::selfupdate
