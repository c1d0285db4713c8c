// A verified download of 256 MiB from the loopback HTTPS server into /dev/shm, against SHA-256 of
// the same bytes in memory and a plain libcurl download of them to nowhere. The last benchmark
// reports the verified download's time over the plain one's ("ratio"; the goal is at most 1.25).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "files/unique_fd.hpp"
#include "install/http_fetcher.hpp"
#include "install/verified_download.hpp"
#include "support/https_server.hpp"

namespace {

using launcher::files::UniqueFd;

// 1 MiB served 256 times: 1048576 × 256 = 268435456 bytes, the 256 MiB the digest and the byte
// counters cover.
constexpr std::size_t piece_size = 1 << 20;
constexpr std::size_t pieces = 256;
constexpr std::uint64_t total = piece_size * pieces;
constexpr std::string_view url = "https://cdn.example/blob";

struct Setup {
  launcher::testing::HttpsServer server;
  std::string piece;
  std::string digest;

  Setup() : piece(piece_size, '\0') {
    // A fixed byte pattern; for example, i = 1 gives 131 >> 3 = 16.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131) >> 3);
    launcher::testing::Route route = launcher::testing::Route::ok(piece);
    // The route sends its body `pieces` times in one response, and the hasher takes the same 256
    // updates, so the digest matches the whole body.
    route.repeat = pieces;
    server.route("/blob", route);
    launcher::crypto::Sha256 hasher;
    for (std::size_t i = 0; i < pieces; ++i) hasher.update(piece);
    digest = hasher.finish_hex();
  }
};

Setup& setup() {
  static Setup made;
  return made;
}

// An empty staged file, as the install engine gives each download. Benchmarks make it, and drop
// the last download's file (freeing its pages), outside the timed region.
UniqueFd fresh_staged_file() {
  // `mkostemp` replaces the XXXXXX suffix in place. Unlinking right away leaves the file alive
  // only through the descriptor; on failure the descriptor is negative and `fetch_verified_once`
  // returns false.
  char name[] = "/dev/shm/fetch-bench-XXXXXX";
  UniqueFd file(::mkostemp(name, O_CLOEXEC));
  if (file.get() >= 0) ::unlink(name);
  return file;
}

bool fetch_verified_once(const UniqueFd& staged) {
  auto& s = setup();
  // Built once with the first call's fetch config. If it fails, every later call returns false.
  static const auto fetcher = launcher::install::HttpFetcher::for_urls(
      std::vector<std::string>{"https://cdn.example"}, s.server.fetch_config());
  if (!fetcher || staged.get() < 0) return false;
  // Never set, so the download runs to its end.
  std::atomic<bool> cancel = false;
  // Names the expected digest and the byte total that the download is checked against.
  const launcher::install::DownloadTarget target{"blob", url, s.digest, total};
  return launcher::install::fetch_verified(*fetcher, target, cancel, "bench", staged.get())
      .has_value();
}

// Returning the full byte count tells libcurl that every byte was taken; any other value would
// abort the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

bool plain_curl_once() {
  auto& s = setup();
  CURL* easy = curl_easy_init();
  // In "host::address:port" the empty field between the colons matches any port of that host. The
  // connection then goes to the loopback server while the URL, and so the certificate check, keeps
  // that host name.
  const std::string route = "cdn.example::127.0.0.1:" + std::to_string(s.server.port());
  curl_slist* connect_to = curl_slist_append(nullptr, route.c_str());
  const auto& pem = launcher::testing::test_ca_pem();
  // `CURL_BLOB_COPY` makes libcurl copy the PEM, so the blob only has to live until `setopt`
  // returns.
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_URL, std::string(url).c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  const CURLcode code = curl_easy_perform(easy);
  // The handle is cleaned up before the connect-to list is freed, since the handle uses that list
  // until then.
  curl_easy_cleanup(easy);
  curl_slist_free_all(connect_to);
  // Only a transfer error fails; the HTTP status is not checked, because no fail-on-error option
  // is set.
  return code == CURLE_OK;
}

void BM_FetchVerifiedToShm(benchmark::State& state) {
  setup();  // made before timing, whichever benchmark runs first
  UniqueFd staged;
  for (auto _ : state) {
    state.PauseTiming();
    staged = fresh_staged_file();
    state.ResumeTiming();
    if (!fetch_verified_once(staged)) state.SkipWithError("verified download failed");
  }
  // Each iteration moves `total` bytes, so the report is a throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_Sha256InMemory(benchmark::State& state) {
  const auto& piece = setup().piece;
  for (auto _ : state) {
    launcher::crypto::Sha256 hasher;
    for (std::size_t i = 0; i < pieces; ++i) hasher.update(piece);
    benchmark::DoNotOptimize(hasher.finish_hex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_PlainCurlToNowhere(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    if (!plain_curl_once()) state.SkipWithError("plain download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// In each iteration the plain download runs first, then the verified one. The staged file is made
// between the two timed spans. For example, 1.2 s verified over 1.0 s plain reports a ratio of
// 1.2.
void BM_VerifiedOverPlain(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration verified{}, plain{};
  setup();
  UniqueFd staged;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!plain_curl_once()) state.SkipWithError("plain download failed");
    plain += Clock::now() - start;
    staged = fresh_staged_file();
    start = Clock::now();
    if (!fetch_verified_once(staged)) state.SkipWithError("verified download failed");
    verified += Clock::now() - start;
  }
  state.counters["ratio"] = std::chrono::duration<double>(verified).count() /
                            std::chrono::duration<double>(plain).count();
}

// Three iterations each, since every iteration moves 256 MiB, or twice that in the ratio
// benchmark.
BENCHMARK(BM_FetchVerifiedToShm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sha256InMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainCurlToNowhere)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_VerifiedOverPlain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
