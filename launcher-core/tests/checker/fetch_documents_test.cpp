/*
 * Exercises fetch_documents against one local HTTPS server whose routes are chosen by path only,
 * so the cdn and mirror hosts reach the same handlers and hit counts add up across them. Each test
 * registers its own paths on the shared server and builds a list of DocumentRequest pairs, each a
 * URL and a byte bound. It then checks the results position by position. The cases cover ordering,
 * inclusive size bounds, separate header and body stall limits, and redirect refusal.
 */
#include "checker/fetch_documents.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/https_server.hpp"

namespace launcher::checker {
namespace {

using namespace std::chrono_literals;
using testing::Route;

// One server for the whole binary; each test uses paths of its own.
testing::HttpsServer& document_server() {
  // A function-local static, built on first use and kept for the whole binary, so routes from
  // earlier tests stay registered.
  static testing::HttpsServer server;
  return server;
}

net::FetchConfig short_fetch_limits() {
  net::FetchTimings timings;
  // Short enough for a quick test, long enough for a TLS exchange on a loaded sanitizer machine.
  timings.head = 2s;
  timings.stall = 2s;
  return document_server().fetch_config(timings);
}

// Flattens a result to body:<text> or error:<first error field>, so each expectation is a single
// string comparison.
std::string fetch_outcome(const DocumentResult& result) {
  return result ? "body:" + *result : "error:" + result.error().fields()[0];
}

TEST(FetchDocumentsTest, ResultsKeepRequestOrderWhateverFinishesFirst) {
  auto& server = document_server();
  Route slow = Route::ok("first");
  // Holding these headers for 150 ms makes the first request finish after the later ones, which
  // shows that results follow request order.
  slow.head_delay = 150ms;
  server.route("/order/slow", slow);
  server.route("/order/fast", Route::ok("second"));
  Route missing = Route::ok("not here");
  missing.status = 404;
  server.route("/order/missing", missing);
  const std::vector<DocumentRequest> requests = {
      {"https://cdn.example/order/slow", 100},    {"https://mirror.example/order/fast", 100},
      {"https://cdn.example/order/missing", 100}, {"https://cdn.example/order/fast", 100},
      {"https://cdn.example/order/fast", 100},
  };
  const auto results = fetch_documents(requests, short_fetch_limits());
  ASSERT_EQ(results.size(), requests.size());
  // An error status is no failure: its body is the document.
  EXPECT_EQ(fetch_outcome(results[0]), "body:first");
  EXPECT_EQ(fetch_outcome(results[1]), "body:second");
  EXPECT_EQ(fetch_outcome(results[2]), "body:not here");
  EXPECT_EQ(fetch_outcome(results[3]), "body:second");
  EXPECT_EQ(fetch_outcome(results[4]), "body:second");
  // The same URL twice is fetched twice.
  EXPECT_EQ(server.requests("/order/fast"), 3u);
}

TEST(FetchDocumentsTest, EachBodyWithinItsOwnBound) {
  auto& server = document_server();
  server.route("/bound/four", Route::ok("four"));
  Route pieces = Route::ok("");
  pieces.chunks = {"ab", "cd", "e"};
  pieces.chunked = true;
  server.route("/bound/pieces", pieces);
  server.route("/bound/empty", Route::ok(""));
  // Bounds are inclusive. Four bytes fit a bound of 4 but not 3, the five chunked bytes fit 5 but
  // not 4, and a bound of 0 admits only an empty body.
  const std::vector<DocumentRequest> requests = {
      {"https://cdn.example/bound/four", 4},   {"https://cdn.example/bound/four", 3},
      {"https://cdn.example/bound/pieces", 5}, {"https://cdn.example/bound/pieces", 4},
      {"https://cdn.example/bound/empty", 0},  {"https://cdn.example/bound/four", 0},
  };
  const auto results = fetch_documents(requests, short_fetch_limits());
  const std::string over = "error:update response exceeds the size bound for ";
  EXPECT_EQ(fetch_outcome(results[0]), "body:four");
  EXPECT_EQ(fetch_outcome(results[1]), over + "https://cdn.example/bound/four");
  EXPECT_EQ(fetch_outcome(results[2]), "body:abcde");
  EXPECT_EQ(fetch_outcome(results[3]), over + "https://cdn.example/bound/pieces");
  EXPECT_EQ(fetch_outcome(results[4]), "body:");
  EXPECT_EQ(fetch_outcome(results[5]), over + "https://cdn.example/bound/four");
}

TEST(FetchDocumentsTest, AStalledDocumentFailsAloneAndADrippedOneCompletes) {
  auto& server = document_server();
  Route withheld = Route::ok("late");
  // Six seconds exceeds the 2 s header limit. The body route below pauses 6 s mid-body, over the 2
  // s stall limit. Each fails without holding up the other requests.
  withheld.head_delay = 6s;
  server.route("/stall/head", withheld);
  Route paused = Route::ok("");
  paused.chunks = {"a", "b"};
  paused.pause = 6s;
  paused.chunked = true;
  server.route("/stall/body", paused);
  // Every pause is under the stall limit; together they pass it: there is no overall deadline.
  Route dripped = Route::ok("");
  dripped.chunks = {"1", "2", "3", "4", "5", "6"};
  dripped.pause = 600ms;
  dripped.chunked = true;
  server.route("/stall/drip", dripped);
  server.route("/stall/fine", Route::ok("fine"));
  const std::vector<DocumentRequest> requests = {
      {"https://cdn.example/stall/head", 100},
      {"https://cdn.example/stall/body", 100},
      {"https://cdn.example/stall/drip", 100},
      {"https://cdn.example/stall/fine", 100},
  };
  const auto results = fetch_documents(requests, short_fetch_limits());
  EXPECT_EQ(fetch_outcome(results[0]),
            "error:http response headers stalled for https://cdn.example/stall/head");
  EXPECT_EQ(fetch_outcome(results[1]),
            "error:http body stalled for https://cdn.example/stall/body");
  EXPECT_EQ(fetch_outcome(results[2]), "body:123456");
  EXPECT_EQ(fetch_outcome(results[3]), "body:fine");
}

TEST(FetchDocumentsTest, EmptyListAndRefusedRedirect) {
  // An empty request list returns an empty result. A redirect to another host is not followed and
  // fails with NetworkBlockedByPolicy.
  EXPECT_TRUE(fetch_documents({}, short_fetch_limits()).empty());
  auto& server = document_server();
  server.route("/away", Route::redirect("https://other.example/elsewhere"));
  const std::vector<DocumentRequest> requests = {{"https://cdn.example/away", 100}};
  const auto results = fetch_documents(requests, short_fetch_limits());
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().kind(), CoreError::Kind::NetworkBlockedByPolicy);
}

}  // namespace
}  // namespace launcher::checker
