// Migrating an earlier client home of 256 MiB (64 files of 4 MiB) whose files all match the
// manifest, so every one is adopted: classified, staged, served to the install engine, committed
// and re-verified. Against plainly reading, hashing, writing and flushing the same files once.
// The last benchmark reports the migration's time over the plain one's ("ratio").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "install/store.hpp"
#include "migration/run.hpp"
#include "support/nested_file.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_tree.hpp"

namespace {

using launcher::testing::ReleaseFixture;
using launcher::testing::ServedFile;
using launcher::testing::TempTree;

// Sixty-four files of 4 MiB make the 256 MiB home. The adoption check below requires exactly this
// many adoptable files, and both byte counters are built from these two constants.
constexpr std::size_t file_count = 64;
// 4 << 20 is 4,194,304 bytes, so each body is exactly 4 MiB.
constexpr std::size_t file_size = 4 << 20;

// Built once through setup() and shared by both benchmarks. It holds the file bodies and the
// release fixture made from them, and it can write any number of fresh homes from them.
struct Setup {
  std::vector<ServedFile> files;
  std::unique_ptr<ReleaseFixture> release;

  Setup() {
    for (std::size_t i = 0; i < file_count; ++i) {
      std::string body(file_size, '\0');
      // Byte j of file i is (j * 131 + i) >> 3, truncated to a char. The body therefore depends on
      // the index, and building it needs no randomness.
      for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>((j * 131 + i) >> 3);
      files.push_back({fmt::format("data/file{}.bin", i), std::move(body), {}});
    }
    release = std::make_unique<ReleaseFixture>(files, 5);
  }

  // An earlier client home holding every file under repository2/ with its export.
  void write_home(const TempTree& tree) const {
    // An ordered_json keeps insertion order, so every export entry dumps its path, sha256 and size
    // in that order.
    nlohmann::ordered_json blobs = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string rel = fmt::format("repository2/blob{}", i);
      // Each body lands at .ostrelrunelite/repository2/blobN. BM_PlainReadHashWriteFsync reads its
      // copies from this same path.
      launcher::testing::nested_file(tree, ".ostrelrunelite/" + rel, files[i].body);
      // The digest and size are computed from the very body just written, which is why every entry
      // matches and every file can be adopted.
      blobs.push_back({{"path", rel},
                       {"sha256", launcher::crypto::sha256_hex(files[i].body)},
                       {"size", files[i].body.size()}});
    }
    nlohmann::ordered_json document{
        {"schema", 1}, {"game", "ostrel"}, {"channel", "live"}, {"artifacts", blobs}};
    launcher::testing::nested_file(tree, ".ostrelrunelite/migration-export.json", document.dump());
  }
};

// The function-local static builds the 256 MiB of bodies on the first call. Each benchmark calls
// this before its timed loop, so the generation cost is never timed.
Setup& setup() {
  static Setup made;
  return made;
}

// Each of these is overwritten by the last iteration of its benchmark and read later by BM_Ratio.
// If a benchmark never completes an iteration, its value stays 0.
double migration_seconds = 0;
double plain_seconds = 0;

void BM_MigrateAllAdopted(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // The fresh home, the store and the cached manifest are all built with timing paused, so only
    // run_migration falls inside the measured span.
    state.PauseTiming();
    TempTree tree;
    s.write_home(tree);
    const launcher::install::InstallStore store(tree / "data/installs");
    const auto input = s.release->input(true);
    // The manifest and receipt must be in the store before the run starts; if caching fails, the
    // iteration is abandoned.
    if (!store.cache_bytes_and_receipt(true, "ostrel", "live", input.manifest_digest,
                                       input.manifest_bytes, input.receipt)) {
      state.SkipWithError("cannot cache the manifest");
      return;
    }
    launcher::migration::MigrationRun run;
    run.target = {"ostrel", "live", tree / ".ostrelrunelite", "home",
                  launcher::migration::SourceKind::ClientData};
    run.receipt_dir = tree / "data";
    run.input = input;
    run.dev_mode = true;  // nothing to fetch: every artifact is adopted
    const launcher::migration::SettingsImporter importer;
    state.ResumeTiming();
    // A separate steady_clock measurement gives the bare migration time. The benchmark's own
    // timing also covers the TempTree removal at the end of the iteration, because timing is
    // resumed by then.
    const auto started = std::chrono::steady_clock::now();
    auto answer = launcher::migration::run_migration(store, run, importer);
    migration_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The run counts only if all 64 files were adopted and the result was re-verified. Any other
    // outcome skips the benchmark, so migration_seconds is not taken as a valid result.
    if (!answer || answer->adoptable_files != file_count || !answer->reverified) {
      state.SkipWithError(answer ? "not every file was adopted" : answer.error().message().c_str());
      return;
    }
  }
  // With one iteration, this reports 1 × 64 × 4 MiB = 256 MiB processed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_count * file_size));
}

void BM_PlainReadHashWriteFsync(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    TempTree tree;
    s.write_home(tree);
    tree.dir("copy");
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    // The 64 KiB buffer is allocated inside the timed span and reused for every file.
    std::vector<char> buffer(1 << 16);
    for (std::size_t i = 0; i < file_count; ++i) {
      const auto from = tree / fmt::format(".ostrelrunelite/repository2/blob{}", i);
      const auto to = tree / fmt::format("copy/blob{}", i);
      const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
      const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      launcher::crypto::Sha256 hash;
      // The loop ends on end of file (read returns 0) or on a read error (read returns -1).
      for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;) {
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) {
          state.SkipWithError("write failed");
        }
      }
      // Passing the digest to DoNotOptimize keeps the compiler from dropping the hashing work.
      benchmark::DoNotOptimize(hash.finish_hex());
      ::fsync(out);
      ::close(out);
      ::close(in);
    }
    plain_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_count * file_size));
}

// The ratio is migration_seconds / plain_seconds. For example, 3.0 s against 1.5 s reports 2.0. It
// reports 0 when the plain benchmark left no time.
void BM_Ratio(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(migration_seconds);
  state.counters["migration_s"] = migration_seconds;
  state.counters["plain_s"] = plain_seconds;
  state.counters["ratio"] = plain_seconds > 0 ? migration_seconds / plain_seconds : 0;
}

}  // namespace

// Running one iteration on wall-clock time means each global holds exactly one run. Registering
// the ratio benchmark last lets it read both values.
BENCHMARK(BM_MigrateAllAdopted)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadHashWriteFsync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ratio)->Iterations(1);
