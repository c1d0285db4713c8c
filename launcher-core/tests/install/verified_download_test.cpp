/*
 * Tests fetch_verified, which streams an artifact's chunks from an ArtifactFetch into a staged
 * file descriptor while checking the declared size and SHA-256 digest, reporting throttled
 * progress and honouring a cancel flag. Scripted fetchers replay fixed chunks with pauses. A
 * handing-over fetcher checks that chunk buffers are taken and recycled. An HTTPS test server
 * covers real fetching, error pages and cancellation during a silent response. The fixture opens a
 * "staged" file in a temporary tree for every test, and tests that run several cases empty and
 * rewind it between cases.
 */
#include "install/verified_download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.hpp"
#include "files/unique_fd.hpp"
#include "install/http_fetcher.hpp"
#include "support/eventually.hpp"
#include "support/https_server.hpp"
#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

using namespace std::chrono_literals;

// Delivers the planned chunks, each after its pause, as a network would.
class ScriptedFetcher final : public ArtifactFetch {
 public:
  // One planned delivery: the bytes handed to the sink and the sleep taken before handing them
  // over.
  struct Chunk {
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };
  explicit ScriptedFetcher(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}

  // Ignores the URL and the cancel pointer, so cancellation is left to fetch_verified's sink. It
  // sleeps before each chunk, passes the chunk as a byte span, and returns the first sink error
  // unchanged.
  std::expected<void, CoreError> fetch(std::string_view, const ChunkSink& sink,
                                       const FetchCancel*) const override {
    for (const auto& chunk : chunks_) {
      std::this_thread::sleep_for(chunk.pause);
      if (auto sunk = sink(std::as_bytes(std::span(chunk.bytes))); !sunk) return sunk;
    }
    return {};
  }

 private:
  std::vector<Chunk> chunks_;
};

// Records every progress call with the moment it arrived, under a mutex so that concurrent reports
// are each stored whole and the two vectors stay index-aligned.
struct Reports {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::vector<std::chrono::steady_clock::time_point> times;
  // The returned callback captures this, so the Reports object must outlive every call made
  // through it.
  DownloadProgress callback() {
    return [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mutex);
      calls.emplace_back(done, total);
      times.push_back(std::chrono::steady_clock::now());
    };
  }
};

class VerifiedDownloadTest : public ::testing::Test {
 protected:
  // Runs after tree is constructed, because tree is declared before staged. It creates the staged
  // file if needed, write-only with mode 0600.
  VerifiedDownloadTest() {
    staged =
        files::UniqueFd(::open((tree / "staged").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  }

  // Fetches a fixed client.jar target under operation id op-7 into the staged file with the given
  // digest and size, sharing the fixture's cancel flag.
  std::expected<void, CoreError> run(const ArtifactFetch& fetcher, std::string_view body_digest,
                                     std::uint64_t size,
                                     const DownloadProgress* progress = nullptr) {
    const DownloadTarget target{"client.jar", "https://cdn.example/client.jar", body_digest, size};
    return fetch_verified(fetcher, target, cancel, "op-7", staged.get(), progress);
  }

  // Builds the verification-mismatch error expected for client.jar in op-7. In the cases, expected
  // and found are rendered as strings such as size=10/sha256=<hex>.
  CoreError mismatch(std::string expected, std::string found) {
    return CoreError::verification_mismatch("op-7", "client.jar", std::move(expected),
                                            std::move(found));
  }

  testing::TempTree tree;
  files::UniqueFd staged;
  // Atomic because the canceller thread in OverTheNetwork sets it while fetch_verified is polling
  // it.
  std::atomic<bool> cancel = false;
};

TEST_F(VerifiedDownloadTest, SizeAndDigestDecide) {
  const std::string body = "0123456789";
  const auto digest = crypto::sha256_hex(body);
  const auto expected = "size=10/sha256=" + digest;
  const ScriptedFetcher whole({{"01234"}, {"56789"}});
  // Eleven bytes against a declared ten. Only "01234" ends up staged, so the overrunning second
  // chunk is refused whole rather than written in part.
  const ScriptedFetcher too_long({{"01234"}, {"56789X"}});
  // Nine bytes: the stream ends one short, and all nine are still kept in the file.
  const ScriptedFetcher too_short({{"01234"}, {"5678"}});

  struct Case {
    const ArtifactFetch* fetcher;
    std::string sha256;
    std::optional<CoreError> error;
    std::string file;
  };
  // Upper-cased copy of the true digest. The last case expects it to mismatch against the
  // lowercase digest that was found, so digests are compared as exact text.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each row gives the fetcher, the declared digest, the expected error or none, and the staged
  // contents afterwards. Digest mismatches still leave the whole body staged; only a size overrun
  // stops writing early.
  const Case cases[] = {
      {&whole, digest, std::nullopt, body},
      {&too_long, digest, mismatch(expected, "size>10 (stream exceeded declared size)"), "01234"},
      {&too_short, digest, mismatch(expected, "size=9 of 10 declared bytes (short stream)"),
       "012345678"},
      {&whole, std::string(64, '0'),
       mismatch("size=10/sha256=" + std::string(64, '0'), "size=10/sha256=" + digest), body},
      {&whole, upper, mismatch("size=10/sha256=" + upper, "size=10/sha256=" + digest), body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Empties the file and then rewinds it. Without the lseek, the next write would land at the
    // old offset and leave a zero-filled hole in front of it.
    ASSERT_EQ(::ftruncate(staged.get(), 0), 0);
    ASSERT_EQ(::lseek(staged.get(), 0, SEEK_SET), 0);
    const auto result = run(*c.fetcher, c.sha256, 10);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      // The streamed message is only evaluated when the expectation fails, so error() is never
      // called on a successful result.
      EXPECT_TRUE(result.has_value()) << result.error().debug();
    }
    EXPECT_EQ(tree.read("staged"), c.file);
  }
}

// An empty body with size 0 and the digest of the empty string succeeds and reports progress
// exactly once, as 0 of 0.
TEST_F(VerifiedDownloadTest, EmptyArtifactReportsOnce) {
  const ScriptedFetcher nothing({});
  Reports reports;
  const auto progress = reports.callback();
  ASSERT_TRUE(run(nothing, crypto::sha256_hex(""), 0, &progress).has_value());
  EXPECT_EQ(reports.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

TEST_F(VerifiedDownloadTest, ProgressIsThrottledAndEndsWithTheTotal) {
  // Many chunks at once: the first, then the total. A loaded machine may stretch the burst over
  // more intervals, each of which may add one report.
  std::vector<ScriptedFetcher::Chunk> burst(50, {"x"});
  Reports quick;
  auto progress = quick.callback();
  const auto burst_began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(ScriptedFetcher(burst), crypto::sha256_hex(std::string(50, 'x')), 50, &progress));
  // Counts the whole progress intervals the burst took. Each of them may add one report beyond the
  // first and the final one.
  const auto burst_intervals = static_cast<std::size_t>(
      (std::chrono::steady_clock::now() - burst_began) / progress_interval);
  ASSERT_GE(quick.calls.size(), 2u);
  EXPECT_EQ(quick.calls.front(), (std::pair<std::uint64_t, std::uint64_t>{1, 50}));
  EXPECT_EQ(quick.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{50, 50}));
  EXPECT_LE(quick.calls.size(), 2 + burst_intervals);

  // Chunks every 40 ms for two seconds: about four reports a second, the last being the total.
  std::vector<ScriptedFetcher::Chunk> steady(50, {"x", 40ms});
  Reports paced;
  // Points progress at a new recorder. The earlier Reports stays alive but receives no further
  // calls.
  progress = paced.callback();
  ASSERT_TRUE(
      run(ScriptedFetcher(steady), crypto::sha256_hex(std::string(50, 'x')), 50, &progress));
  // Fifty chunks 40 ms apart span about two seconds, so at least six reports leaves room for the
  // first, the last and a few throttled reports in between.
  EXPECT_GE(paced.calls.size(), 6u);
  EXPECT_EQ(paced.calls.front().first, 1u);
  EXPECT_EQ(paced.calls.back().first, 50u);
  // Done counts rise strictly, so no count is reported twice.
  for (std::size_t i = 0; i + 1 < paced.calls.size(); ++i) {
    EXPECT_LT(paced.calls[i].first, paced.calls[i + 1].first);
    // Throttled reports keep their distance (less a little for the callback's own clock
    // reading); only the final one may follow sooner.
    if (i + 2 < paced.calls.size()) {
      EXPECT_GE(paced.times[i + 1] - paced.times[i], 200ms);
    }
  }

  // Chunks further apart than the interval: every one is reported, and the total not twice.
  std::vector<ScriptedFetcher::Chunk> sparse(3, {"x", 300ms});
  Reports each;
  progress = each.callback();
  // Each 300 ms pause is longer than the interval, which is why every chunk reaches the callback.
  ASSERT_TRUE(run(ScriptedFetcher(sparse), crypto::sha256_hex("xxx"), 3, &progress));
  EXPECT_EQ(each.calls,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

// With cancel already set, the flag must be checked before the first chunk is written. The result
// is cancelled for op-7 and the staged file stays empty.
TEST_F(VerifiedDownloadTest, CancelBeforeTheFirstChunkWritesNothing) {
  cancel = true;
  const auto result = run(ScriptedFetcher({{"abc"}}), crypto::sha256_hex("abc"), 3);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CoreError::cancelled("op-7"));
  EXPECT_EQ(tree.read("staged"), "");
}

TEST_F(VerifiedDownloadTest, OverTheNetwork) {
  testing::HttpsServer server;
  server.route("/client.jar", testing::Route::ok("jar bytes"));
  testing::Route held = testing::Route::ok("held");
  // Gates the held route's body: the server takes the request but sends nothing until release is
  // called.
  held.hold = std::make_shared<testing::BodyGate>();
  server.route("/held.jar", held);
  // The fetcher is built for cdn.example URLs using the test server's fetch configuration with
  // roomy connect timings. Failing to build it stops the test.
  auto fetcher = HttpFetcher::for_urls(std::vector<std::string>{"https://cdn.example"},
                                       server.fetch_config(testing::roomy_connect_timings()));
  ASSERT_TRUE(fetcher.has_value());

  const std::string digest = crypto::sha256_hex("jar bytes");
  const DownloadTarget good{"client.jar", "https://cdn.example/client.jar", digest, 9};
  // No progress callback is passed, so the default is used.
  ASSERT_TRUE(fetch_verified(*fetcher, good, cancel, "op-7", staged.get()).has_value());
  EXPECT_EQ(tree.read("staged"), "jar bytes");

  // An error page in place of the artifact fails verification, not the fetch.
  const DownloadTarget missing{"client.jar", "https://cdn.example/gone.jar", good.sha256, 9};
  const auto page = fetch_verified(*fetcher, missing, cancel, "op-7", staged.get());
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind(), CoreError::Kind::VerificationMismatch);

  // Cancelled while the server is silent, once it has the request: ends then, not after the
  // stall limit (60 s).
  constexpr auto within_the_stall_limit = 40s;
  // The declared size 4 matches "held", but the digest is the jar's. Cancellation has to end the
  // fetch before verification matters.
  const DownloadTarget silent{"held.jar", "https://cdn.example/held.jar", good.sha256, 4};
  // Waits up to 120 s until the server has counted the request, then cancels. This makes the
  // cancel arrive while the fetcher is waiting for body bytes.
  std::thread canceller([&] {
    testing::eventually([&] { return server.requests("/held.jar") > 0; }, 120s);
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch_verified(*fetcher, silent, cancel, "op-7", staged.get());
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  // The gate is released only after the fetch has returned, so no body arrives during the fetch.
  // Releasing it lets the server finish.
  held.hold->release();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CoreError::cancelled("op-7"));
  EXPECT_LT(ended - started, within_the_stall_limit);
}

// Hands each chunk over in a buffer of its own, as the network fetcher does, and keeps whatever
// the sink swaps in for the next chunk.
class HandingOverFetcher final : public ArtifactFetch {
 public:
  explicit HandingOverFetcher(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}

  // Copies each chunk into the one member buffer and hands it over as a Chunk. Afterwards buffer_
  // holds whatever the sink swapped in, which is expected to be empty.
  std::expected<void, CoreError> fetch(std::string_view, const ChunkSink& sink,
                                       const FetchCancel*) const override {
    for (const auto& chunk : chunks_) {
      const auto bytes = std::as_bytes(std::span(chunk));
      // Room for any chunk, as the network fetcher reserves it.
      if (buffer_.capacity() < room) buffer_.reserve(room);
      buffer_.assign(bytes.begin(), bytes.end());
      // Stores each buffer address seen, so the test can count how many distinct buffers
      // circulated.
      buffers_seen_.insert(buffer_.data());
      if (auto sunk = sink(Chunk(buffer_)); !sunk) return sunk;
      // A non-empty buffer after the sink returned means the bytes stayed with the fetcher instead
      // of being taken.
      if (!buffer_.empty()) ++left_with_caller_;
    }
    return {};
  }

  // Chunks here are at most 1199 bytes, so with 4096 reserved assign never reallocates. Each
  // address in buffers_seen_ therefore stands for one buffer.
  static constexpr std::size_t room = 4096;
  // Mutable because fetch is const, and public so that the test can inspect these members after
  // the download.
  mutable std::vector<std::byte> buffer_;
  mutable std::set<const std::byte*> buffers_seen_;
  mutable std::size_t left_with_caller_ = 0;

 private:
  std::vector<std::string> chunks_;
};

TEST_F(VerifiedDownloadTest, HandedOverChunksAreWrittenInOrderAndTheirBuffersCirculate) {
  std::vector<std::string> chunks;
  std::string body;
  // 200 chunks of 1000 to 1199 bytes, each filled with one letter cycling from a to z, so that
  // writes out of order would change the body.
  for (int i = 0; i < 200; ++i) {
    chunks.push_back(std::string(1000 + i, static_cast<char>('a' + i % 26)));
    body += chunks.back();
  }
  const HandingOverFetcher fetcher(chunks);
  ASSERT_TRUE(run(fetcher, crypto::sha256_hex(body), body.size()).has_value());
  EXPECT_EQ(fetcher.left_with_caller_, 0U);  // every chunk was taken, none copied
  // Spent buffers come back instead of new ones, so a few serve the whole download: at most eight
  // queued, one being written and the caller's.
  EXPECT_LE(fetcher.buffers_seen_.size(), 10U);
  // Sized one byte larger than the body, so that a longer file shows up after the resize.
  std::string written(body.size() + 1, '\0');
  files::UniqueFd read_back(::open((tree / "staged").c_str(), O_RDONLY | O_CLOEXEC));
  // A single read; a short read also fails the comparison.
  written.resize(static_cast<std::size_t>(::read(read_back.get(), written.data(), written.size())));
  EXPECT_EQ(written, body);

  // After a failed write nothing more is taken: the caller keeps its buffer.
  files::UniqueFd read_only(::open((tree / "staged").c_str(), O_RDONLY | O_CLOEXEC));
  const std::string digest = crypto::sha256_hex(body);
  // This fetcher never looks at the URL "u".
  const DownloadTarget target{"client.jar", "u", digest, body.size()};
  const auto failed = fetch_verified(fetcher, target, cancel, "op-7", read_only.get());
  ASSERT_FALSE(failed.has_value());
  // fields()[0] holds the error text; only its fixed prefix is checked.
  EXPECT_TRUE(failed.error().fields()[0].starts_with("staged file write failed: "));
}

TEST_F(VerifiedDownloadTest, WriteAndSyncFailuresAreIo) {
  // A read-only descriptor makes the write step fail before any sync is attempted.
  files::UniqueFd read_only(::open((tree / "staged").c_str(), O_RDONLY | O_CLOEXEC));
  const std::string digest = crypto::sha256_hex("abc");
  const DownloadTarget target{"client.jar", "u", digest, 3};
  auto result = fetch_verified(ScriptedFetcher({{"abc"}}), target, cancel, "op-7", read_only.get());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().fields()[0].starts_with("staged file write failed: "))
      << result.error().debug();

  // A pipe takes the bytes but cannot be flushed to storage.
  int fds[2];
  // The reader is kept open alongside the writer, so writes to the pipe succeed. Only the later
  // sync step fails.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  files::UniqueFd reader(fds[0]), writer(fds[1]);
  result = fetch_verified(ScriptedFetcher({{"abc"}}), target, cancel, "op-7", writer.get());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().fields()[0].starts_with("staged file sync failed: "))
      << result.error().debug();
}

}  // namespace
}  // namespace launcher::install
