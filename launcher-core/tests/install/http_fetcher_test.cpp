/*
 * Tests HttpFetcher against a local HTTPS test server. The areas covered are body delivery through
 * a ChunkSink, request serialization, redirects checked against the network policy, head and
 * body-stall limits, cancellation, concurrent fetches, how long the HTTP library stays loaded,
 * DeferredHttpFetcher, and TLS checks. The fixture builds each fetcher from a list of allowed
 * origins and the server's fetch config, under which the test host names reach the local server.
 * The fetch helper collects every chunk into one string and counts the sink calls.
 * SlowHttpFetcherTest waits through real limits of tens of seconds.
 */
#include "install/http_fetcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install/deferred_http_fetcher.hpp"
#include "support/eventually.hpp"
#include "support/https_server.hpp"
#include "support/scoped_env.hpp"

namespace launcher::install {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::Route;

// The one detail text used for every redirect refusal, whether the target was forbidden or the hop
// limit was passed.
constexpr std::string_view refused_redirect =
    "redirect refused by network policy (forbidden target or hop limit)";

// Limits that only bound a failure: a loaded machine's handshakes and writes may take seconds.
net::FetchTimings roomy_timings() {
  // Starts from the shared connect timings and raises only the head and stall limits.
  net::FetchTimings timings = testing::roomy_connect_timings();
  timings.head = 120s;
  timings.stall = 120s;
  return timings;
}

// A short head limit, for heads that come late or never.
net::FetchTimings short_head_timings() {
  net::FetchTimings timings = roomy_timings();
  timings.head = 600ms;
  return timings;
}

// How long a route waits when it is meant to outlast every limit: the server's end cuts it short.
constexpr auto held_for_ever = std::chrono::duration_cast<std::chrono::milliseconds>(1h);

// The outcome of one fetch: the fetch's result, every delivered byte in order, and the number of
// sink calls.
struct Fetched {
  std::expected<void, CoreError> result;
  std::string body;
  std::size_t calls = 0;
};

class HttpFetcherTest : public ::testing::Test {
 protected:
  std::expected<HttpFetcher, CoreError> fetcher(
      std::vector<std::string> allowed = {"https://cdn.example", "https://mirror.example"},
      net::FetchTimings timings = roomy_timings()) {
    return HttpFetcher::for_urls(allowed, server.fetch_config(timings));
  }

  // Takes the ArtifactFetch interface, so both HttpFetcher and DeferredHttpFetcher can be passed.
  // Its sink always succeeds, so any error comes from the fetcher itself.
  static Fetched fetch(const ArtifactFetch& fetcher, std::string_view url,
                       const FetchCancel* cancel = nullptr) {
    Fetched out;
    const ChunkSink sink = [&](std::span<const std::byte> chunk) -> std::expected<void, CoreError> {
      ++out.calls;
      out.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return {};
    };
    out.result = fetcher.fetch(url, sink, cancel);
    return out;
  }

  HttpsServer server;
};

// A fetch succeeds whatever the status is, and it hands over the body as served; it does not judge
// the status code.
TEST_F(HttpFetcherTest, DeliversAnyStatusBodyAsServed) {
  server.route("/ok", Route::ok("artifact bytes"));
  Route failing = Route::ok("oops");
  failing.status = 500;
  server.route("/fail", failing);
  Route chunked;
  chunked.chunked = true;
  chunked.chunks = {"one ", "two ", "three"};
  server.route("/chunked", chunked);
  server.route("/empty", Route::ok(""));
  const auto made = fetcher();
  ASSERT_TRUE(made) << made.error().debug();
  const HttpFetcher& f = *made;

  // /missing has no route, so its body is the test server's default not-found page.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://cdn.example/ok", "artifact bytes"},
      {"https://cdn.example/missing", "<html><body>not found</body></html>"},
      {"https://cdn.example/fail", "oops"},
      {"https://cdn.example/chunked", "one two three"},
  };
  for (const auto& [url, body] : cases) {
    SCOPED_TRACE(url);
    const auto out = fetch(f, url);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().debug();
    EXPECT_EQ(out.body, body);
  }
  const auto empty = fetch(f, "https://cdn.example/empty");
  ASSERT_TRUE(empty.result.has_value());
  // An empty body succeeds without calling the sink at all.
  EXPECT_EQ(empty.calls, 0u);

  // The status that fetch does not report can be read from the underlying client, which shows the
  // 404.
  auto response =
      f.client().get("https://cdn.example/missing", net::Deadline::after(roomy_timings().head));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 404);
}

TEST_F(HttpFetcherTest, SendsTheJudgedSerializationWithoutContentCodingOrProxy) {
  server.route("/b%20c", Route::ok("x"));
  // Proxy variables are set while the fetcher is built and used. The server still receives the
  // request, and the fetch succeeds.
  testing::ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
  testing::ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:9");
  testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  testing::ScopedEnv no_proxy("NO_PROXY", "");
  const auto made = fetcher();
  ASSERT_TRUE(made) << made.error().debug();
  // Spaces are trimmed and the scheme is lower-cased, while the default port 443 is dropped from
  // Host. The backslash counts as a slash, so "/a/..\b c" resolves to "/b c" and is sent as
  // "/b%20c".
  const auto out = fetch(*made, "  HTTPS://CDN.example:443/a/..\\b c  ");
  ASSERT_TRUE(out.result.has_value()) << out.result.error().debug();
  EXPECT_EQ(out.body, "x");
  const auto head = server.last_request_head("/b%20c");
  EXPECT_TRUE(head.starts_with("GET /b%20c HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Host: cdn.example\r\n"), std::string::npos) << head;
  std::string lower = head;
  // Lower-cases the head so that no spelling of the Accept-Encoding header can slip past the
  // check.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("accept-encoding"), std::string::npos) << head;
}

TEST_F(HttpFetcherTest, FollowsNineRedirectsAndRefusesTheTenth) {
  // /r1 .. /r10 lead on to /final, alternating between two allowed hosts and redirect kinds.
  const int statuses[] = {301, 302, 303, 307, 308};
  // Odd i redirects to an absolute mirror.example URL, and even i to a path relative to the
  // current host. The status is statuses[i % 5]: /r1 uses 302, /r5 uses 301, /r10 uses 301.
  // Starting at /r2 takes nine redirects (r2 to r10) to reach /final; starting at /r1 takes ten.
  for (int i = 1; i <= 10; ++i) {
    const std::string next = i == 10 ? "/final" : "/r" + std::to_string(i + 1);
    const std::string location = i % 2 ? "https://mirror.example" + next : next;
    server.route("/r" + std::to_string(i), Route::redirect(location, statuses[i % 5]));
  }
  server.route("/final", Route::ok("arrived"));
  // Ten handshakes share one head limit: the roomy one leaves room for a loaded machine.
  const auto made = fetcher();
  ASSERT_TRUE(made) << made.error().debug();
  const HttpFetcher& f = *made;

  const auto nine = fetch(f, "https://cdn.example/r2");
  ASSERT_TRUE(nine.result.has_value()) << nine.result.error().debug();
  EXPECT_EQ(nine.body, "arrived");
  // The nine-hop chain reaches /final exactly once.
  EXPECT_EQ(server.requests("/final"), 1u);

  const auto ten = fetch(f, "https://cdn.example/r1");
  ASSERT_FALSE(ten.result.has_value());
  EXPECT_EQ(ten.result.error(), CoreError::network_blocked_by_policy(
                                    "https://cdn.example/r1", std::string(refused_redirect)));
  // The tenth hop is refused before /final is requested, and no bytes reach the sink.
  EXPECT_EQ(server.requests("/final"), 1u);
  EXPECT_EQ(ten.calls, 0u);
}

TEST_F(HttpFetcherTest, RefusesHopsLeavingThePolicy) {
  // Every target leaves the allowed origins by host, scheme, port or credentials.
  const std::string_view targets[] = {
      "https://other.example/t",  // another host
      "http://cdn.example/t",     // another scheme
      "https://cdn.example:8443/t",
      "ftp://cdn.example/t",
      "file:///etc/passwd",
      "https://u:p@cdn.example/t",
      "https://b\xc3\xbc"
      "cher.example/t",
  };
  server.route("/t", Route::ok("never"));
  const auto made = fetcher();
  ASSERT_TRUE(made) << made.error().debug();
  const HttpFetcher& f = *made;
  for (const auto target : targets) {
    SCOPED_TRACE(target);
    server.route("/hop", Route::redirect(std::string(target)));
    const auto out = fetch(f, "https://cdn.example/hop");
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error(), CoreError::network_blocked_by_policy(
                                      "https://cdn.example/hop", std::string(refused_redirect)));
  }
  // No refused hop is followed: /t is never requested.
  EXPECT_EQ(server.requests("/t"), 0u);
}

TEST_F(HttpFetcherTest, ALocationThatDoesNotParseIsTheResponse) {
  // A Location that does not parse is not followed, and the redirect response's own body is
  // delivered as a success.
  server.route("/bad", Route::redirect("https://[broken/x", 301));
  // From /rel, "../final?x=1" resolves to /final with its query kept, and the route still matches
  // by path.
  server.route("/rel", Route::redirect("../final?x=1", 307));
  server.route("/final", Route::ok("arrived"));
  const auto made = fetcher();
  ASSERT_TRUE(made) << made.error().debug();
  const HttpFetcher& f = *made;
  const auto bad = fetch(f, "https://cdn.example/bad");
  ASSERT_TRUE(bad.result.has_value()) << bad.result.error().debug();
  EXPECT_EQ(bad.body, "moved");
  const auto relative = fetch(f, "https://cdn.example/rel");
  ASSERT_TRUE(relative.result.has_value()) << relative.result.error().debug();
  EXPECT_EQ(relative.body, "arrived");
}

// The head limit covers every hop; the limit between body chunks is timed in
// SlowHttpFetcherTest, with room for a loaded machine.
TEST_F(HttpFetcherTest, HeadLimitsAndALyingLength) {
  Route slow_head = Route::ok("late");
  slow_head.head_delay = held_for_ever;
  server.route("/slow-head", slow_head);
  // Each hop is quick, but together they outlast the head limit.
  for (int i = 0; i < 4; ++i) {
    Route hop = Route::redirect("/h" + std::to_string(i + 1));
    hop.head_delay = 250ms;
    server.route("/h" + std::to_string(i), hop);
  }
  server.route("/h4", Route::ok("end"));
  // The head announces 100 bytes but only 5 arrive. Those 5 are delivered and the fetch still ends
  // with an Io error.
  Route lying = Route::ok("short");
  lying.content_length = 100;
  server.route("/lying", lying);
  const auto short_head = fetcher({"https://cdn.example"}, short_head_timings());
  ASSERT_TRUE(short_head) << short_head.error().debug();
  const auto roomy = fetcher();
  ASSERT_TRUE(roomy) << roomy.error().debug();

  auto out = fetch(*short_head, "https://cdn.example/slow-head");
  ASSERT_FALSE(out.result.has_value());
  // The stall error names the URL that was first asked for, even when the stall came further along
  // the chain.
  EXPECT_EQ(out.result.error(),
            CoreError::io("http response headers stalled for https://cdn.example/slow-head"));
  out = fetch(*short_head, "https://cdn.example/h0");
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error(),
            CoreError::io("http response headers stalled for https://cdn.example/h0"));
  out = fetch(*roomy, "https://cdn.example/lying");
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(out.body, "short");
}

TEST_F(HttpFetcherTest, SinkErrorEndsTheFetchAtOnce) {
  Route route;
  route.chunks = {"1", "2", "3", "4"};
  route.pause = 50ms;
  server.route("/many", route);
  const auto made = fetcher();
  ASSERT_TRUE(made) << made.error().debug();
  const HttpFetcher& f = *made;
  std::size_t calls = 0;
  const ChunkSink sink = [&](std::span<const std::byte>) -> std::expected<void, CoreError> {
    // Fails on the second chunk: the route serves four, yet the sink is called only twice and its
    // own error comes back unchanged.
    if (++calls == 2) return std::unexpected(CoreError::conflict("enough"));
    return {};
  };
  const auto result = f.fetch("https://cdn.example/many", sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CoreError::conflict("enough"));
  EXPECT_EQ(calls, 2u);
}

TEST_F(HttpFetcherTest, CancelEndsAWaitForAHeldBody) {
  Route held = Route::ok("held");
  // The gate holds the body back until release() is called.
  held.hold = std::make_shared<testing::BodyGate>();
  server.route("/held", held);
  // The real limits: 30 s for the head, 60 s between chunks. A fetch that ignored its
  // cancellation would end by the stall limit, well after this bound.
  constexpr auto within_the_stall_limit = 40s;
  const auto made = fetcher({"https://cdn.example"}, testing::roomy_connect_timings());
  ASSERT_TRUE(made) << made.error().debug();
  std::atomic<bool> flag = false;
  const FetchCancel cancel{flag, "op-1"};
  // Cancelled once the server has the request: the fetch then waits for the held body.
  std::thread canceller([&] {
    // Waits up to 120 s for the server to record the request before setting the flag.
    testing::eventually([&] { return server.requests("/held") > 0; }, 120s);
    flag = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto out = fetch(*made, "https://cdn.example/held", &cancel);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  // Opened only after the fetch has returned, so that the server's handler can finish.
  held.hold->release();
  ASSERT_FALSE(out.result.has_value());
  // The cancellation error carries the operation id given in FetchCancel.
  EXPECT_EQ(out.result.error(), CoreError::cancelled("op-1"));
  EXPECT_EQ(server.requests("/held"), 1u);
  EXPECT_LT(ended - started, within_the_stall_limit);
}

TEST_F(HttpFetcherTest, FourFetchesShareOneFetcher) {
  // Four routes, each of five 1000-byte chunks of its own letter (a to d) with 30 ms pauses, so
  // the transfers overlap. Each body totals 5000 bytes.
  for (int i = 0; i < 4; ++i) {
    Route route;
    for (int j = 0; j < 5; ++j)
      route.chunks.push_back(std::string(1000, static_cast<char>('a' + i)));
    route.pause = 30ms;
    server.route("/p" + std::to_string(i), route);
  }
  const auto made = fetcher();
  ASSERT_TRUE(made) << made.error().debug();
  const HttpFetcher& f = *made;
  std::vector<Fetched> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread writes only its own slot in results, so the threads share nothing but the
    // fetcher.
    threads.emplace_back(
        [&, i] { results[i] = fetch(f, "https://cdn.example/p" + std::to_string(i)); });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i].result.has_value()) << results[i].result.error().debug();
    EXPECT_EQ(results[i].body, std::string(5000, static_cast<char>('a' + i)));
  }
}

// Reads this process's memory map for the libcurl shared object; true while it is mapped.
bool maps_the_http_library() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

// The HTTP library is loaded while some fetcher lives, across overlapping fetchers, unloaded
// after the last, and loads and serves again for the next.
TEST_F(HttpFetcherTest, TheHttpLibraryStaysLoadedOnlyWhileAFetcherLives) {
  server.route("/ok", Route::ok("artifact bytes"));
  const auto fetches = [&](const std::expected<HttpFetcher, CoreError>& f) {
    ASSERT_TRUE(f) << f.error().debug();
    const auto got = fetch(*f, "https://cdn.example/ok");
    ASSERT_TRUE(got.result.has_value()) << got.result.error().debug();
    EXPECT_EQ(got.body, "artifact bytes");
  };
  // Two rounds, to show the library loads and serves again after being unloaded. The second
  // fetcher in each round is destroyed when its iteration ends.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Held in an optional so the first fetcher can be destroyed while the second one lives.
    std::optional<std::expected<HttpFetcher, CoreError>> first(fetcher());
    fetches(*first);
    const auto second = fetcher();
    first.reset();
    // The first fetcher is gone but the second still lives, so the library must stay mapped.
    EXPECT_TRUE(maps_the_http_library());
    fetches(second);
  }
  EXPECT_FALSE(maps_the_http_library());
}

// A deferred fetcher loads nothing until asked to fetch, then fetches as the fetcher it makes.
TEST_F(HttpFetcherTest, ADeferredFetcherMakesItsClientAtItsFirstFetch) {
  server.route("/ok", Route::ok("artifact bytes"));
  {
    // Constructing the deferred fetcher must not load the library.
    const DeferredHttpFetcher deferred(std::vector<std::string>{"https://cdn.example"},
                                       server.fetch_config(roomy_timings()));
    EXPECT_FALSE(maps_the_http_library());
    for (int i = 0; i < 2; ++i) {
      const auto got = fetch(deferred, "https://cdn.example/ok");
      ASSERT_TRUE(got.result.has_value()) << got.result.error().debug();
      EXPECT_EQ(got.body, "artifact bytes");
      EXPECT_TRUE(maps_the_http_library());
    }
    const auto refused = fetch(deferred, "https://elsewhere.example/ok");
    ASSERT_FALSE(refused.result.has_value());
    // A host outside the allowed list is refused by policy, even after the client has been made.
    EXPECT_EQ(refused.result.error().kind(), CoreError::Kind::NetworkBlockedByPolicy);
  }
  // Leaving the scope destroys the deferred fetcher and its client, which unloads the library.
  EXPECT_FALSE(maps_the_http_library());
}

TEST_F(HttpFetcherTest, TlsTrustAndHostNamesAreChecked) {
  server.route("/x", Route::ok("x"));
  // The system's store does not know the test authority.
  auto system_trust = HttpFetcher::for_urls(
      std::vector<std::string>{"https://cdn.example"},
      net::FetchConfig::for_tests("", {{"cdn.example", server.port()}}, roomy_timings()));
  ASSERT_TRUE(system_trust.has_value());
  auto out = fetch(*system_trust, "https://cdn.example/x");
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().kind(), CoreError::Kind::Io);
  // A name the certificate does not cover.
  auto wrong_name = HttpFetcher::for_urls(
      std::vector<std::string>{"https://unlisted.test"},
      net::FetchConfig::for_tests(testing::test_ca_pem(), {{"unlisted.test", server.port()}},
                                  roomy_timings()));
  ASSERT_TRUE(wrong_name.has_value());
  out = fetch(*wrong_name, "https://unlisted.test/x");
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().kind(), CoreError::Kind::Io);
  // Both failures happen before any request reaches /x.
  EXPECT_EQ(server.requests("/x"), 0u);
}

// The limit between body chunks bounds each wait, not the whole body. The waits leave room for a
// loaded machine on their side of the limit: each of the steady body's is far below it, the
// stalled body's lasts longer than the test.
TEST(SlowHttpFetcherTest, TheStallLimitBoundsEachWaitNotTheWholeBody) {
  HttpsServer server;
  Route stalled;
  stalled.chunks = {"first", "second"};
  // After "first", the next chunk waits an hour, far past the 20 s stall limit.
  stalled.pause = held_for_ever;
  server.route("/stall", stalled);
  Route steady;
  steady.chunks = {"a", "b", "c", "d", "e", "f", "g"};
  // Each 4 s wait is well under 20 s, while the six waits total 24 s, more than the limit.
  steady.pause = 4s;  // six waits: the whole body takes longer than the limit
  server.route("/steady", steady);
  net::FetchTimings timings = roomy_timings();
  timings.stall = 20s;
  auto f = HttpFetcher::for_urls(std::vector<std::string>{"https://cdn.example"},
                                 server.fetch_config(timings));
  ASSERT_TRUE(f.has_value()) << f.error().debug();
  std::string stalled_body, steady_body;
  // Builds a sink that appends to the given string, so each concurrent fetch fills its own body.
  const auto sink_into = [](std::string& body) -> ChunkSink {
    return [&body](std::span<const std::byte> chunk) -> std::expected<void, CoreError> {
      body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return {};
    };
  };
  std::expected<void, CoreError> stalled_result, steady_result;
  // Both fetches run at once on one fetcher, so the stalled one cannot hold up the steady one.
  std::thread a(
      [&] { stalled_result = f->fetch("https://cdn.example/stall", sink_into(stalled_body)); });
  std::thread b(
      [&] { steady_result = f->fetch("https://cdn.example/steady", sink_into(steady_body)); });
  a.join();
  b.join();
  ASSERT_FALSE(stalled_result.has_value());
  EXPECT_EQ(stalled_result.error(),
            CoreError::io("http body stalled for https://cdn.example/stall"));
  // The chunk that came before the stall is kept; the stall only ends the fetch.
  EXPECT_EQ(stalled_body, "first");
  ASSERT_TRUE(steady_result.has_value()) << steady_result.error().debug();
  EXPECT_EQ(steady_body, "abcdefg");
}

// The limits as the daemon uses them (30 s for the head, 60 s between chunks), each case with
// room for a loaded machine on its side of the limit; so has the connection limit.
TEST(SlowHttpFetcherTest, RealHeadAndStallLimits) {
  HttpsServer server;
  Route late = Route::ok("late");
  // The head comes 15 s after the 30 s head limit.
  late.head_delay = 45s;
  server.route("/late", late);
  Route stalled;
  stalled.chunks = {"a", "b"};
  // The pause between chunks is 15 s over the 60 s stall limit.
  stalled.pause = 75s;
  server.route("/stalled", stalled);
  Route patient;
  patient.chunks = {"a", "b"};
  // The pause between chunks is 15 s under the stall limit, so this fetch must succeed.
  patient.pause = 45s;
  server.route("/patient", patient);
  auto f = HttpFetcher::for_urls(std::vector<std::string>{"https://cdn.example"},
                                 server.fetch_config(testing::roomy_connect_timings()));
  ASSERT_TRUE(f.has_value()) << f.error().debug();
  const ChunkSink sink = [](std::span<const std::byte>) -> std::expected<void, CoreError> {
    return {};
  };
  std::expected<void, CoreError> late_result, stalled_result, patient_result;
  // The three fetches run in parallel, so the test takes about as long as the slowest, not their
  // sum.
  std::thread a([&] { late_result = f->fetch("https://cdn.example/late", sink); });
  std::thread b([&] { stalled_result = f->fetch("https://cdn.example/stalled", sink); });
  std::thread c([&] { patient_result = f->fetch("https://cdn.example/patient", sink); });
  a.join();
  b.join();
  c.join();
  ASSERT_FALSE(late_result.has_value());
  EXPECT_EQ(late_result.error(),
            CoreError::io("http response headers stalled for https://cdn.example/late"));
  ASSERT_FALSE(stalled_result.has_value());
  EXPECT_EQ(stalled_result.error(),
            CoreError::io("http body stalled for https://cdn.example/stalled"));
  EXPECT_TRUE(patient_result.has_value()) << patient_result.error().debug();
}

}  // namespace
}  // namespace launcher::install
