// What one update check is given by its caller (the "check_updates" command or the scheduler's
// poll): where the state document lives, the install store, the player's poll interval and
// enrollment, development mode, how documents are fetched, the scheduler's stop flag, and the
// trust anchor the fetched manifests are verified against.
//
// Plain values; the stop flag may be set by another thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "net/fetch_config.hpp"
#include "trust/anchor.hpp"

namespace launcher::install {
class InstallStore;
}

namespace launcher::checker {

// The operation id a stopped poll answers `Cancelled` with.
inline constexpr std::string_view scheduler_poll_operation = "scheduler-poll";

struct CheckerContext {
  std::filesystem::path state_dir;  // holds "update-checker.json" and "trust-store.json"
  const std::atomic<bool>* stop_flag = nullptr;  // the scheduler's; none for "check_updates"
  const install::InstallStore* store = nullptr;  // never null while a check runs
  std::uint32_t poll_minutes = 30;
  bool dev_mode = false;
  bool early_enrollment = false;
  net::FetchConfig fetch;

  bool stopped() const { return stop_flag != nullptr && stop_flag->load(); }
};

// The trust a check verifies against: the production trust store (saved and cached), or, in
// development mode only, a fixture key or the developer test anchor (held in memory only).
struct PollAnchor {
  struct Production {};
  struct Fixture {
    std::string key_id;
    std::string public_key_hex;
  };
  // The developer test anchor, obtained through the development gate.
  struct DevTest {
    trust::TrustAnchor anchor;
  };
  std::variant<Production, Fixture, DevTest> value;

  bool is_fixture() const { return std::holds_alternative<Fixture>(value); }
  bool is_production() const { return std::holds_alternative<Production>(value); }
};

}  // namespace launcher::checker
