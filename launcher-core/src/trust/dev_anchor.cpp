// The developer test anchor. Its seed comes from the build settings (generated at configure time
// when not given), so no signing key for it stands in the sources; the anchor itself is reachable
// only with a development-mode pass.

#include <cstdio>
#include <cstdlib>

#include "catalog/syntax.hpp"
#include "service/dev_gate.hpp"
#include "trust/anchor.hpp"

#ifndef LAUNCHER_DEV_TEST_SEED
#error "LAUNCHER_DEV_TEST_SEED must come from the build settings"
#endif

namespace launcher::trust {

TrustAnchor dev_test_anchor(const service::DevGate&) {
  auto pair = signing_key_from_seed(LAUNCHER_DEV_TEST_SEED);
  if (!pair) {
    std::fputs("dev test root seed is a fixed valid value\n", stderr);
    std::abort();
  }
  const auto& key = pair->second;
  return TrustAnchor{1, std::string(dev_test_key_id),
                     catalog::to_lower_hex(
                         std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))};
}

}  // namespace launcher::trust
