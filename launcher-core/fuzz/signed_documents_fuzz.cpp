// Feeds arbitrary payloads, signed with a key made at start so that they pass the signature and
// reach the parse, through the game manifest, launcher release and news feed roads, and arbitrary
// bytes to the sidecar reader. The first byte chooses the road. No crash; the same input always
// gives the same outcome.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalog/launcher_rules.hpp"
#include "catalog/news_feed.hpp"
#include "catalog/pipeline.hpp"
#include "catalog/syntax.hpp"
#include "crypto/ed25519.hpp"

namespace {

namespace catalog = launcher::catalog;
namespace crypto = launcher::crypto;

constexpr std::string_view key_id = "fuzz-root-01";
constexpr std::uint64_t now = 1'700'000'000;

struct Key {
  crypto::Ed25519Seed seed = crypto::ed25519_random_seed();
  std::string public_hex;
  Key() {
    const auto pub = crypto::ed25519_public_from_seed(seed);
    public_hex = catalog::to_lower_hex(
        std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  }
  std::string sidecar(std::string_view role, std::string_view payload) const {
    const auto sig = crypto::ed25519_sign(seed, catalog::detached_signing_message(role, payload));
    return std::string(R"({"algorithm":"ed25519-sha256","key_id":")") + std::string(key_id) +
           R"(","context":")" + std::string(role) + R"(","signature":")" +
           catalog::to_lower_hex(std::string_view(reinterpret_cast<const char*>(sig.data()), 64)) +
           "\"}";
  }
};

const Key& key() {
  static const Key k;
  return k;
}

std::string outcome(std::uint8_t road, std::string_view input) {
  switch (road % 4) {
    case 0: {
      auto r = catalog::verify_signed_manifest_for_flavor(
          input, key().sidecar(catalog::manifest_role, input), key().public_hex,
          {"ostrel", "live", std::nullopt, now}, key_id, road & 4);
      return r ? "ok" : r.error().debug();
    }
    case 1: {
      auto r =
          catalog::verify_signed_launcher(input, key().sidecar(catalog::launcher_role, input),
                                          key().public_hex, {"live", std::nullopt, now}, key_id);
      return r ? "ok" : r.error().debug();
    }
    case 2: {
      auto r = catalog::verify_signed_news_for_flavor(
          input, key().sidecar(catalog::news_role, input), key().public_hex, key_id, "ostrel",
          road & 4 ? catalog::NewsFlavorPolicy::staff_feed
                   : catalog::NewsFlavorPolicy::public_feed);
      return r ? r->feed_digest : r.error().debug();
    }
    default: {
      auto r = catalog::parse_sidecar(input);
      return r ? r->signature : r.error().debug();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (outcome(data[0], input) != outcome(data[0], input)) std::abort();
  return 0;
}
