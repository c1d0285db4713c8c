// Our typed one-pass read of a record-shaped document against a DOM parse of the same bytes.
#include <benchmark/benchmark.h>

#include "codec/codec.hpp"

namespace bench_records {

// The record read and written through the RecordTraits specialisation below; `url` and
// `executable` are the fields that may be missing from the text.
struct Artifact {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::string> url;
  bool executable = false;
};

struct Release {
  std::string game_id;
  std::string version;
  std::uint32_t sequence = 0;
  double rollout = 0;
  std::vector<std::string> jvm_args;
  std::vector<Artifact> artifacts;
};

}  // namespace bench_records

namespace launcher::codec {
using bench_records::Artifact;
using bench_records::Release;

template <>
struct RecordTraits<Artifact> {
  static constexpr std::string_view name = "Artifact";
  // `size` goes through SizeCodec. `url` may be absent and is then left out of the text.
  // `executable` defaults to false when missing and is written only when true.
  static constexpr auto fields = std::tuple{
      field("path", &Artifact::path),
      field("sha256", &Artifact::sha256),
      field<SizeCodec>("size", &Artifact::size),
      field("url", &Artifact::url).optional().omit_absent(),
      field("executable", &Artifact::executable).defaults([] { return false; }).omit_false(),
  };
};

template <>
struct RecordTraits<Release> {
  static constexpr std::string_view name = "Release";
  // No field here is marked optional, so each key must be present. `artifacts` is read element by
  // element through the Artifact traits.
  static constexpr auto fields = std::tuple{
      field("game_id", &Release::game_id),   field("version", &Release::version),
      field("sequence", &Release::sequence), field("rollout", &Release::rollout),
      field("jvm_args", &Release::jvm_args), field("artifacts", &Release::artifacts),
  };
};

}  // namespace launcher::codec

namespace {

// Adds artifacts until the text reaches 200 KiB, with 100000 artifacts as the upper bound. The
// size is checked only when i is a multiple of 64, after artifacts 1, 65, 129 and so on, because
// each check serialises the whole release again.
std::string make_document() {
  bench_records::Release release{"ostrel", "1.10.4", 42, 0.25, {"-Xmx2g", "-XX:+UseG1GC"}, {}};
  for (int i = 0; release.artifacts.size() < 100000; ++i) {
    bench_records::Artifact a;
    a.path = "lib/dependency-" + std::to_string(i) + ".jar";
    // Cycles the 64-character digest through six letters, one per value of i % 6.
    a.sha256 = std::string(64, 'a' + i % 6);
    a.size = 1000000 + static_cast<std::uint64_t>(i) * 37;
    // Every third artifact gets a url and every seventh is executable, so the text mixes present
    // and omitted optional keys.
    if (i % 3 == 0) a.url = "https://client.ostrelgames.com/artifacts/" + std::to_string(i);
    a.executable = i % 7 == 0;
    release.artifacts.push_back(std::move(a));
    if (i % 64 == 0 && launcher::codec::to_text(release).size() >= 200 * 1024) break;
  }
  // Serialised once more because the text measured inside the loop was not kept.
  return launcher::codec::to_text(release);
}

// Built on the first call, which each benchmark makes before its timed loop.
const std::string& document() {
  static const std::string text = make_document();
  return text;
}

void BM_TypedRead(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto release = launcher::codec::from_text<bench_records::Release>(text);
    // Keeps the parsed result alive so the read cannot be dropped.
    benchmark::DoNotOptimize(release);
  }
  // Bytes per iteration turn both benchmarks into throughput figures over the same text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TypedRead);

void BM_NlohmannParse(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    // Parses into an unordered `nlohmann::json` DOM instead of the ordered alias used elsewhere.
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
