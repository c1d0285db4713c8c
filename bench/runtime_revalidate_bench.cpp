// What a cached runtime costs at every use: the resolution of the jlink-made Java 17 runtime
// (cache root admission, the digest's locks, reading the completion record and re-hashing every
// file), against OpenSSL's SHA-256 over the same files read the same way, the floor of any
// revalidation.
//
// Run: ninja runtime_revalidate_bench && ./bench/runtime_revalidate_bench  (the first run makes the
// jlink runtime, once per build tree).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "runtime/store.hpp"
#include "support/jlink_runtime.hpp"
#include "support/memory_fetcher.hpp"
#include "support/owner_fixtures.hpp"
#include "support/temp_tree.hpp"

namespace {

using namespace launcher;

struct CachedRuntime {
  launcher::testing::TempTree tree;
  runtime::RuntimeStore store{tree / "runtimes"};
  launcher::testing::MemoryFetcher fetcher;
  runtime::ProtectionGate gate{launcher::testing::fresh_shared_state()};
  runtime::RuntimeRequest request;
  std::uint64_t bytes = 0;

  CachedRuntime() {
    const auto& jlink = launcher::testing::jlink_runtime();
    std::ifstream in(jlink.tar_gz, std::ios::binary);
    fetcher.serve(std::string(jlink_url), std::string((std::istreambuf_iterator<char>(in)), {}));
    request = runtime::RuntimeRequest{
        "ostrel",
        {jlink.version, std::string(jlink_url), jlink.sha256, jlink.size, jlink.files},
        catalog::ArchName::x86_64,
        catalog::OsName::linux};
    for (const auto& f : jlink.files) bytes += f.size;
    if (!resolve()) std::abort();
  }
  bool resolve() const { return store.resolve_raw(request, fetcher, {"bench"}, gate).has_value(); }

  static constexpr std::string_view jlink_url =
      "https://objects.eu-west.storage.example/client.bava.example/runtimes/bench.tar.gz";
};

const CachedRuntime& cached() {
  static const CachedRuntime runtime;
  return runtime;
}

void BM_RevalidateCachedRuntime(benchmark::State& state) {
  const CachedRuntime& c = cached();
  for (auto _ : state) {
    if (!c.resolve()) state.SkipWithError("resolution failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_RevalidateCachedRuntime)->Unit(benchmark::kMillisecond);

void BM_OpenSslSha256OfTheSameFiles(benchmark::State& state) {
  const CachedRuntime& c = cached();
  const std::filesystem::path dir = c.tree / "runtimes" / c.request.descriptor.sha256;
  std::vector<unsigned char> buffer(65536);
  for (auto _ : state) {
    for (const auto& f : c.request.descriptor.files) {
      const int fd = ::open((dir / f.name).c_str(), O_RDONLY | O_CLOEXEC);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      ssize_t got = 0;
      while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(got));
      }
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(ctx, digest, &length);
      EVP_MD_CTX_free(ctx);
      ::close(fd);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_OpenSslSha256OfTheSameFiles)->Unit(benchmark::kMillisecond);

}  // namespace
