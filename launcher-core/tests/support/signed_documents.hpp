// Signed documents for the tests: keys made at test time, sidecars signed for a role, and valid
// documents of every kind (as JSON values, so a test changes one member before signing).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "crypto/ed25519.hpp"

namespace launcher::testing {

struct TestKey {
  crypto::Ed25519Seed seed{};
  std::string key_id;
  std::string public_hex;

  static TestKey make(std::string key_id = "test-root-01");
  // The sidecar of `payload` signed with this key for `role`, written compactly.
  std::string sidecar(std::string_view role, std::string_view payload) const;
  // The sidecar record as a value, for tests that change one of its members.
  nlohmann::ordered_json sidecar_value(std::string_view role, std::string_view payload) const;
};

// A far future expiry and a "now" well before it.
inline constexpr std::uint64_t test_not_after = 4'000'000'000;
inline constexpr std::uint64_t test_now = 1'700'000'000;

// A valid manifest of game "ostrel", channel "live", flavor `flavor`, signed-for key id
// `key_id`, with one linux/x86_64 bundle of one artifact and a runtime.
nlohmann::ordered_json manifest_value(std::string_view key_id, std::string_view flavor = "public",
                                      std::uint64_t release_sequence = 5);
nlohmann::ordered_json launcher_release_value(std::string_view key_id);
nlohmann::ordered_json news_feed_value();
nlohmann::ordered_json catalog_value();

// 64 lowercase hex characters of `c`.
std::string digest_of(char c);

}  // namespace launcher::testing
