// The self-update's two bulk costs on 64 MiB. The build identity of a generation of sixteen 4 MiB
// files (read, hashed per file, hashed again as identity lines), against OpenSSL's SHA-256 of the
// same files read the same way. The staging download (`drive_fetch_to_file`: its own thread,
// buffered writes, size check, fdatasync) from the loopback HTTPS server, against a plain libcurl
// download of the same bytes written to a file and fsync'd. The "ratio" benchmarks report the
// self-update's time over the floor's, measured interleaved.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "files/unique_fd.hpp"
#include "install/http_fetcher.hpp"
#include "selfupdate/build_identity.hpp"
#include "selfupdate/staging.hpp"
#include "support/https_server.hpp"

namespace {

namespace fs = std::filesystem;
using launcher::files::UniqueFd;

// 64 pieces of 1 MiB give 64 MiB. That is both the size of the generation's file set and the size
// of the served download.
constexpr std::size_t selfupdate_bench_piece = 1 << 20;
constexpr std::size_t selfupdate_bench_pieces = 64;
constexpr std::uint64_t selfupdate_bench_total = selfupdate_bench_piece * selfupdate_bench_pieces;
// With 16 files, each file is 64 / 16 = 4 pieces, which is 4 MiB.
constexpr std::size_t generation_files = 16;
constexpr std::string_view payload_url = "https://cdn.example/payload";

struct SelfUpdateBenchSetup {
  fs::path root;
  fs::path generation;
  launcher::testing::HttpsServer server;
  std::string piece;

  SelfUpdateBenchSetup() : piece(selfupdate_bench_piece, '\0') {
    // Byte i of the piece is (i * 131) >> 3, truncated to a char.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131) >> 3);
    char name[] = "/tmp/selfupdate-bench-XXXXXX";
    root = ::mkdtemp(name);
    generation = root / "generation";
    fs::create_directories(generation / "lib");
    // Sixteen 4 MiB files, each a different byte pattern, half in a subdirectory.
    const std::size_t per_file = selfupdate_bench_pieces / generation_files;
    for (std::size_t f = 0; f < generation_files; ++f) {
      // Odd-numbered files go under lib/ and even-numbered ones sit at the top, so the hashing
      // walks recurse into a subdirectory.
      const fs::path file = generation / (f % 2 ? "lib" : "") / ("part-" + std::to_string(f));
      UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      std::string variant = piece;
      // Setting the first byte to the file index makes each file's content differ.
      variant[0] = static_cast<char>(f);
      for (std::size_t i = 0; i < per_file; ++i) {
        if (::write(fd.get(), variant.data(), variant.size()) !=
            static_cast<ssize_t>(variant.size()))
          std::abort();
      }
    }
    // The receipt is created empty. openssl_files_once skips it by name so that only the 16 part
    // files are hashed.
    UniqueFd receipt(
        ::open((generation / std::string(launcher::selfupdate::receipt_file_name)).c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // The route serves the same 1 MiB piece 64 times, a body of exactly selfupdate_bench_total
    // bytes.
    launcher::testing::Route route = launcher::testing::Route::ok(piece);
    route.repeat = selfupdate_bench_pieces;
    server.route("/payload", route);
  }
  ~SelfUpdateBenchSetup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

SelfUpdateBenchSetup& bench_setup() {
  static SelfUpdateBenchSetup made;
  return made;
}

bool identity_once() {
  auto identity = launcher::selfupdate::recompute_build_identity(bench_setup().generation,
                                                                 launcher::catalog::OsName::linux);
  benchmark::DoNotOptimize(identity);
  return identity.has_value();
}

bool openssl_files_once() {
  std::array<char, 64 * 1024> buffer{};
  std::size_t hashed = 0;
  // Only regular files are hashed, the receipt excepted. The result is true only if all 16 were
  // hashed without a read error.
  for (const auto& entry : fs::recursive_directory_iterator(bench_setup().generation)) {
    if (!entry.is_regular_file() ||
        entry.path().filename() == launcher::selfupdate::receipt_file_name)
      continue;
    UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    ssize_t got = 0;
    while ((got = ::read(fd.get(), buffer.data(), buffer.size())) > 0) {
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(digest);
    // The read loop also stops on -1, so a negative got here means the file could not be read
    // through.
    if (got < 0) return false;
    ++hashed;
  }
  return hashed == generation_files;
}

bool staging_fetch_once() {
  auto& s = bench_setup();
  // The fetcher is built once on the first call and reused by every later staging run.
  static const auto fetcher = launcher::install::HttpFetcher::for_urls(
      std::array{std::string(payload_url)}, s.server.fetch_config());
  if (!fetcher) return false;
  const fs::path file = s.root / "staging" / "payload.tmp";
  // The expected size passed here is the full 64 MiB that the route serves.
  const bool ok =
      launcher::selfupdate::drive_fetch_to_file(*fetcher, payload_url, selfupdate_bench_total, file)
          .has_value();
  std::error_code ec;
  // The staged file is removed after each run, so the next run writes it afresh.
  fs::remove(file, ec);
  return ok;
}

// The libcurl write callback loops over partial writes until all size × count bytes are written.
// Returning 0 instead makes libcurl end the transfer with a write error.
std::size_t write_to_plain_fd(char* data, std::size_t size, std::size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  std::size_t left = size * count;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n <= 0) return 0;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return size * count;
}

bool plain_download_once() {
  auto& s = bench_setup();
  const fs::path file = s.root / "plain.tmp";
  UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  int fd = out.get();
  CURL* easy = curl_easy_init();
  // CONNECT_TO with an empty port field sends requests for cdn.example on any port to the loopback
  // server. The URL keeps its host name for TLS.
  const std::string connect = "cdn.example::127.0.0.1:" + std::to_string(s.server.port());
  curl_slist* connect_to = curl_slist_append(nullptr, connect.c_str());
  const auto& pem = launcher::testing::test_ca_pem();
  // CURL_BLOB_COPY makes libcurl keep its own copy of the test CA's PEM.
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_URL, std::string(payload_url).c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_to_plain_fd);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(connect_to);
  // The file is flushed with fsync after the whole transfer and before closing. A failed flush
  // fails the run.
  const bool synced = ::fsync(fd) == 0;
  out.reset();
  std::error_code ec;
  fs::remove(file, ec);
  return code == CURLE_OK && synced;
}

template <bool (*Run)()>
void BM_Once(benchmark::State& state) {
  for (auto _ : state) {
    if (!Run()) state.SkipWithError("run failed");
  }
  // This reports iterations × 64 MiB; with 3 iterations that is 192 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * selfupdate_bench_total));
}

template <bool (*Ours)(), bool (*Floor)()>
void BM_Ratio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, floor{};
  // Each iteration times the floor first and then the self-update path, and adds each to its own
  // total. Interleaving lets any drift in the machine's load touch both.
  for (auto _ : state) {
    auto start = Clock::now();
    if (!Floor()) state.SkipWithError("floor run failed");
    floor += Clock::now() - start;
    start = Clock::now();
    if (!Ours()) state.SkipWithError("self-update run failed");
    ours += Clock::now() - start;
  }
  // The ratio is summed self-update time over summed floor time. For example, 0.9 s against 0.6 s
  // reports 1.5.
  state.counters["ratio"] =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(floor).count();
}

void BM_BuildIdentity64MiB(benchmark::State& state) {
  BM_Once<identity_once>(state);
}
void BM_OpensslSha256Files64MiB(benchmark::State& state) {
  BM_Once<openssl_files_once>(state);
}
void BM_IdentityOverOpenssl(benchmark::State& state) {
  BM_Ratio<identity_once, openssl_files_once>(state);
}
void BM_StagingFetch64MiB(benchmark::State& state) {
  BM_Once<staging_fetch_once>(state);
}
void BM_PlainDownloadWriteFsync64MiB(benchmark::State& state) {
  BM_Once<plain_download_once>(state);
}
void BM_StagingOverPlain(benchmark::State& state) {
  BM_Ratio<staging_fetch_once, plain_download_once>(state);
}

// Three iterations each, measured on wall-clock time because the work waits on disk and network.
BENCHMARK(BM_BuildIdentity64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpensslSha256Files64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IdentityOverOpenssl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StagingFetch64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainDownloadWriteFsync64MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_StagingOverPlain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
