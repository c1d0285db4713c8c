// A client session on the owner daemon of a data root, for tests: it waits for a ready owner up to
// the tests' failure bound rather than the product's five seconds, which a sanitizer-built daemon
// on a loaded machine can outlast after it has published itself. The session keeps these timings,
// so its refreshes wait as long.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "client/session.hpp"
#include "support/sign_limit.hpp"

namespace launcher::app::testing {

inline client::ClientTimings patient_timings() {
  client::ClientTimings timings;
  timings.session_connect = sign_limit;
  return timings;
}

inline std::expected<std::shared_ptr<client::OwnerSession>, CoreError> connect_session(
    const std::filesystem::path& root, std::string flavor = "public") {
  return client::OwnerSession::connect(root, std::move(flavor), patient_timings());
}

}  // namespace launcher::app::testing
