// Installing a large artifact set (64 files of 4 MiB) from the loopback HTTPS server into a fresh
// install root, against libcurl downloads of the same bytes written and flushed four at a time
// (the install's own concurrency); the last benchmark reports the install's time over the plain
// one's ("ratio"; the goal is at most 2, a throughput of at least half the plain one: the commit
// hashes every placed file twice on one thread and flushes each file's directory on every move,
// which the plain downloads never do). An update that changes one file is also timed as a full
// download.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.hpp"
#include "install/fetch_urls.hpp"
#include "install/http_fetcher.hpp"
#include "install/store.hpp"
#include "install/transaction.hpp"
#include "support/https_server.hpp"
#include "support/patch_writer.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_tree.hpp"

namespace {

constexpr std::size_t file_count = 64;
// 4 << 20 is 4,194,304 bytes, so one run of 64 files moves 268,435,456 bytes, the figure each
// iteration adds to the bytes processed below.
constexpr std::size_t file_size = 4 << 20;

// Built once per process: it generates every body, builds the release from them and registers each
// of its bodies on the loopback server, which both the install and the plain downloads read from.
struct Setup {
  launcher::testing::HttpsServer server;
  std::vector<launcher::testing::ServedFile> files;
  std::unique_ptr<launcher::testing::ReleaseFixture> release;

  Setup() {
    for (std::size_t i = 0; i < file_count; ++i) {
      std::string body(file_size, '\0');
      // Fills each byte from its offset and the file index, so files differ; for example, file 0
      // has byte 1 equal to 131 >> 3 = 16.
      for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>((j * 131 + i) >> 3);
      files.push_back({fmt::format("data/file{}.bin", i), std::move(body), {}});
    }
    release = std::make_unique<launcher::testing::ReleaseFixture>(files, 5);
    // Routes every path the release fixture exposes, so each URL the install fetches finds its
    // body on the server.
    for (const auto& [path, body] : release->bodies()) {
      server.route(path, launcher::testing::Route::ok(body));
    }
  }
};

Setup& setup() {
  // A function-local static, so construction runs once, on the first call; that is why each
  // benchmark calls setup() before its timed loop.
  static Setup made;
  return made;
}

// Installs the whole release into a fresh temporary tree, so each run starts from an empty install
// root; false if no fetcher could be built for the manifest's URLs or the install returned an
// error.
bool install_once() {
  auto& s = setup();
  launcher::testing::TempTree tree;
  const launcher::install::InstallStore store(tree / "installs");
  const auto input = s.release->input();
  auto fetcher = launcher::install::HttpFetcher::for_urls(
      launcher::install::artifact_fetch_urls(input.manifest), s.server.fetch_config());
  if (!fetcher) return false;
  return launcher::install::install(store, input, *fetcher,
                                    launcher::install::InstallOpts::make(
                                        "bench", launcher::install::VersionSpec(), 1'700'000'000))
      .has_value();
}

// The libcurl write callback: it loops over short writes and returns the full count only when
// every byte reached the file, and returns 0 otherwise, which libcurl treats as a write failure
// that ends the transfer.
std::size_t write_to_fd(char* data, std::size_t size, std::size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  const std::size_t n = size * count;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w <= 0) return 0;
    done += static_cast<std::size_t>(w);
  }
  return n;
}

// Four threads download the files, each writing straight to its own new file and flushing it; any
// failed transfer or flush clears ok, and the function returns once every thread has joined.
bool plain_once() {
  auto& s = setup();
  launcher::testing::TempTree tree;
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> ok = true;
  const std::string route = fmt::format("client.ostrel.example::127.0.0.1:{}", s.server.port());
  const auto& pem = launcher::testing::test_ca_pem();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      // The shared counter hands each index to one thread only; a thread stops as soon as the
      // index it draws reaches the file count, so 64 files are split among four workers as they
      // finish.
      for (std::size_t i = next++; i < s.files.size(); i = next++) {
        const auto path = tree / fmt::format("f{}", i);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        CURL* easy = curl_easy_init();
        // A connect-to entry that sends the URL's host, on any port, to the loopback server's
        // port, so the request keeps its host name for TLS while connecting locally.
        curl_slist* connect_to = curl_slist_append(nullptr, route.c_str());
        // CURL_BLOB_COPY makes libcurl copy the PEM bytes, so the blob may live on this stack
        // frame.
        curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
        const std::string url = launcher::testing::ReleaseFixture::url_of(s.files[i].name);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_to_fd);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
        // The flush runs only after a successful transfer, because the || stops at the first
        // failure.
        if (curl_easy_perform(easy) != CURLE_OK || ::fsync(fd) != 0) ok = false;
        curl_easy_cleanup(easy);
        // Freed after the easy handle's cleanup, since the handle refers to the list until then.
        curl_slist_free_all(connect_to);
        ::close(fd);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return ok;
}

void BM_InstallFromLoopback(benchmark::State& state) {
  setup();  // made before timing, whichever benchmark runs first
  for (auto _ : state) {
    if (!install_once()) state.SkipWithError("install failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_count * file_size));
}

void BM_PlainCurlWriteFsyncFourAtATime(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    if (!plain_once()) state.SkipWithError("plain download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_count * file_size));
}

// Each iteration runs the plain downloads and then the install, so both see the same state; ratio
// is the summed install time over the summed plain time, e.g. 6 s over 3 s gives 2.
void BM_InstallOverPlain(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration installed{}, plain{};
  setup();
  for (auto _ : state) {
    auto start = Clock::now();
    if (!plain_once()) state.SkipWithError("plain download failed");
    plain += Clock::now() - start;
    start = Clock::now();
    if (!install_once()) state.SkipWithError("install failed");
    installed += Clock::now() - start;
  }
  state.counters["ratio"] = std::chrono::duration<double>(installed).count() /
                            std::chrono::duration<double>(plain).count();
}

// An update of a jar-like archive of 16 deflated entries in which one entry changed: by its patch,
// and by a full download of the new archive.
struct PatchSetup {
  // The same single-archive release three ways: the old archive, the new one offered with a patch
  // from the old, and the new one with no patch.
  std::unique_ptr<launcher::testing::ReleaseFixture> before;
  std::unique_ptr<launcher::testing::ReleaseFixture> by_patch;
  std::unique_ptr<launcher::testing::ReleaseFixture> whole;

  PatchSetup() {
    auto& s = setup();
    std::vector<launcher::testing::JarEntry> old_entries;
    for (int i = 0; i < 16; ++i) {
      std::string text;
      // Appends lines until the entry text is at least 1 MiB; the multiply-and-modulo varies the
      // numbers from line to line.
      for (int line = 0; text.size() < (1 << 20); ++line) {
        text +=
            "entry " + std::to_string(i) + " line " + std::to_string(line * 7919 % 10007) + "\n";
      }
      old_entries.push_back({fmt::format("e{}.class", i), text, 6});
    }
    auto new_entries = old_entries;
    // Only entry 3 differs between the two archives, so the patch covers one changed entry.
    new_entries[3].content += "changed";
    const auto old_jar = launcher::testing::make_jar(old_entries);
    const auto new_jar = launcher::testing::make_jar(new_entries);
    const auto blob = launcher::testing::make_file_by_file_patch(old_jar, new_jar);
    const std::string old_text(old_jar.begin(), old_jar.end());
    const std::string new_text(new_jar.begin(), new_jar.end());
    const std::string blob_text(blob.begin(), blob.end());
    launcher::catalog::ArtifactDiff diff;
    diff.name = "game.jar";
    diff.from = "game.jar";
    // The diff names the old archive's hash, tying the patch to the bytes installed by the first
    // release.
    diff.from_hash = launcher::crypto::sha256_hex(old_text);
    diff.url = launcher::testing::ReleaseFixture::url_of("patches/game.patch");
    diff.sha256 = launcher::crypto::sha256_hex(blob_text);
    diff.size = blob_text.size();
    before = std::make_unique<launcher::testing::ReleaseFixture>(
        std::vector<launcher::testing::ServedFile>{{"game.jar", old_text}}, 10);
    by_patch = std::make_unique<launcher::testing::ReleaseFixture>(
        std::vector<launcher::testing::ServedFile>{{"game.jar", new_text, {diff}}}, 11);
    whole = std::make_unique<launcher::testing::ReleaseFixture>(
        std::vector<launcher::testing::ServedFile>{{"game.jar", new_text}}, 11);
    // The patch route is registered only here; install_release skips that path so it never
    // registers a route for it again.
    s.server.route("/live/patches/game.patch", launcher::testing::Route::ok(blob_text));
  }
};

PatchSetup& patch_setup() {
  static PatchSetup made;
  return made;
}

// Registers the release's bodies on the shared server, except the patch path, then installs it
// into the given store, reporting success the same way install_once does.
bool install_release(const launcher::install::InstallStore& store,
                     const launcher::testing::ReleaseFixture& release) {
  auto& s = setup();
  for (const auto& [path, body] : release.bodies()) {
    if (path != "/live/patches/game.patch")
      s.server.route(path, launcher::testing::Route::ok(body));
  }
  const auto input = release.input();
  auto fetcher = launcher::install::HttpFetcher::for_urls(
      launcher::install::artifact_fetch_urls(input.manifest), s.server.fetch_config());
  if (!fetcher) return false;
  return launcher::install::install(store, input, *fetcher,
                                    launcher::install::InstallOpts::make(
                                        "bench", launcher::install::VersionSpec(), 1'700'000'000))
      .has_value();
}

// The first install runs with timing paused in a fresh tree, so only the update into that same
// store is timed.
void update(benchmark::State& state, bool by_patch) {
  auto& p = patch_setup();
  for (auto _ : state) {
    state.PauseTiming();
    launcher::testing::TempTree tree;
    const launcher::install::InstallStore store(tree / "installs");
    if (!install_release(store, *p.before)) state.SkipWithError("first install failed");
    state.ResumeTiming();
    if (!install_release(store, by_patch ? *p.by_patch : *p.whole)) {
      state.SkipWithError("update failed");
    }
  }
}

void BM_UpdateByPatch(benchmark::State& state) {
  update(state, true);
}
void BM_UpdateByFullDownload(benchmark::State& state) {
  update(state, false);
}

// Real time is used because the work happens on worker threads and in I/O, which the main thread's
// CPU time would not show.
BENCHMARK(BM_InstallFromLoopback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainCurlWriteFsyncFourAtATime)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_InstallOverPlain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UpdateByPatch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UpdateByFullDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
