/*
 * Checks that a runtime request is built from a verified launch bundle's game and runtime
 * descriptor, and that the runtime resolve worker, run against a store, returns the same error as
 * the store's own request check, both with a shared owner state and with an empty one.
 */
#include "launch/runtime_resolve.hpp"

#include <gtest/gtest.h>

#include "net/fetch_config.hpp"
#include "runtime/request.hpp"
#include "runtime/store.hpp"
#include "support/temp_tree.hpp"

namespace launcher::launch {
namespace {

// Every runtime descriptor field is filled, so the equality check on the request's descriptor
// compares a complete value.
VerifiedLaunchBundle bundle_for_runtime(std::string game) {
  VerifiedLaunchBundle bundle;
  bundle.game = std::move(game);
  bundle.runtime.version = "17.0.12+7";
  bundle.runtime.url = "https://objects.example/runtimes/jre.tar.gz";
  bundle.runtime.sha256 = std::string(64, 'b');
  bundle.runtime.size = 1000;
  bundle.runtime.files = {{"bin/java", std::string(64, 'c'), 10}};
  return bundle;
}

TEST(LaunchRuntimeResolveTest, TheRequestCarriesTheBundlesRuntimeAndTheStoresAnswerComesBack) {
  const auto bundle = bundle_for_runtime("nogame");
  const auto request = runtime_request_for(bundle);
  EXPECT_EQ(request.game, "nogame");
  EXPECT_EQ(request.descriptor, bundle.runtime);
  EXPECT_EQ(request.os, catalog::OsName::linux);

  testing::TempTree tmp;
  const runtime::RuntimeStore store(tmp / "runtimes");
  // The store refuses a game outside its Java matrix; the worker hands that refusal back as is,
  // with or without an owner state.
  const auto direct = runtime::check_request(request);
  ASSERT_FALSE(direct);
  auto state = owner::OwnerState::create();
  ASSERT_TRUE(state);
  const auto shared = std::make_shared<owner::LockedOwnerState>(std::move(*state));
  // The second element is a default-constructed SharedOwnerState, which covers the path with no
  // owner state.
  for (const auto& owner_state : {shared, owner::SharedOwnerState{}}) {
    auto resolved = run_runtime_resolve(store, request, net::FetchConfig(), owner_state);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), direct.error());
  }
}

}  // namespace
}  // namespace launcher::launch
