// The client's time limits for tests that do not check them.
#pragma once

#include "client/timings.hpp"
#include "support/patience.hpp"

namespace launcher::testing {

// Every limit at the tests' patience, so a loaded machine never reaches one; a test that checks a
// limit shortens that one alone.
inline client::ClientTimings patient_client_timings() {
  client::ClientTimings t;
  t.connect = patience;
  t.hello_write = patience;
  t.proof_read = patience;
  t.request_write = patience;
  t.response_read = patience;
  t.probe_write = patience;
  t.probe_read = patience;
  t.subscribe_write = patience;
  t.subscribe_ack = patience;
  t.session_connect = patience;
  return t;
}

}  // namespace launcher::testing
