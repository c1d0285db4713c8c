// The memory an update by patch holds: an archive of deflated entries in which one entry changed,
// patched in memory as the install's staging does. Two archives: the install benchmark's (16 text
// entries of about 1 MiB) and one of 256 MiB (256 entries of 1 MiB of incompressible bytes). Each
// reports the buffers the engine holds at its fullest step (the working images are the archives
// with every deflated entry inflated) and the peak resident memory measured around the call
// (VmHWM, reset before it), with the base and blob the call is handed counted in.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "patch/apply.hpp"
#include "support/patch_writer.hpp"

namespace {

using launcher::testing::JarEntry;
using launcher::testing::PatchBytes;

constexpr double mib = 1024.0 * 1024.0;

std::string hex_of(const PatchBytes& bytes) {
  return launcher::crypto::sha256_hex(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A field of /proc/self/status, in bytes.
std::uint64_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

std::vector<JarEntry> text_entries() {
  std::vector<JarEntry> entries;
  for (int i = 0; i < 16; ++i) {
    std::string text;
    for (int line = 0; text.size() < (1 << 20); ++line) {
      text += "entry " + std::to_string(i) + " line " + std::to_string(line * 7919 % 10007) + "\n";
    }
    entries.push_back({fmt::format("e{}.class", i), text, 6});
  }
  return entries;
}

std::vector<JarEntry> incompressible_entries() {
  std::vector<JarEntry> entries;
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 256; ++i) {
    std::string bytes(1 << 20, '\0');
    for (auto& byte : bytes) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<char>(state);
    }
    entries.push_back({fmt::format("r{}.bin", i), std::move(bytes), 1});
  }
  return entries;
}

void patch_memory(benchmark::State& state, std::vector<JarEntry> (*make_entries)()) {
  for (auto _ : state) {
    state.PauseTiming();
    auto entries = make_entries();
    auto changed = entries;
    changed[3].content += "changed";
    PatchBytes base = launcher::testing::make_jar(entries);
    const PatchBytes target = launcher::testing::make_jar(changed);
    PatchBytes blob = launcher::testing::make_file_by_file_patch(base, target);
    const auto fields = launcher::testing::plan_file_by_file(base, target);
    const std::uint64_t stream = launcher::testing::write_patch_stream(fields).size();
    const std::uint64_t delta = fields.delta.size();
    // The working images have the archives' layout with every entry stored as it is.
    for (auto& entry : entries) entry.level = 0;
    for (auto& entry : changed) entry.level = 0;
    const std::uint64_t old_image = launcher::testing::make_jar(entries).size();
    const std::uint64_t new_image = launcher::testing::make_jar(changed).size();
    const std::uint64_t base_size = base.size(), blob_size = blob.size(), out = target.size();
    const std::string blob_hex = hex_of(blob), base_hex = hex_of(base), target_hex = hex_of(target);
    entries.clear();
    changed.clear();
    // What is held at once at each step, in the engine's order; the fullest is the floor.
    const std::uint64_t steps[] = {
        base_size + blob_size,           // digests of blob and base
        base_size + blob_size + stream,  // the blob inflated
        base_size + stream + delta,      // the plan read
        base_size + delta + old_image,   // the delta-friendly old image
        old_image + delta + new_image,   // the bsdiff delta applied
        new_image + out,                 // recompressed
    };
    const std::uint64_t fullest = *std::ranges::max_element(steps);
    ::malloc_trim(0);  // the freed set-up buffers leave the resident count
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
    const std::uint64_t before = status_bytes("VmRSS:");
    state.ResumeTiming();
    auto output = launcher::patch::apply_patch_with_limits(std::move(base), std::move(blob),
                                                           blob_hex, base_hex, out, target_hex,
                                                           launcher::patch::PatchLimits{});
    state.PauseTiming();
    const std::uint64_t peak = status_bytes("VmHWM:");
    if (!output) {
      state.SkipWithError(output.error().message.c_str());
      return;
    }
    state.counters["archive_MiB"] = static_cast<double>(base_size) / mib;
    state.counters["blob_MiB"] = static_cast<double>(blob_size) / mib;
    state.counters["image_MiB"] = static_cast<double>(old_image) / mib;
    state.counters["held_sum_MiB"] = static_cast<double>(fullest) / mib;
    // The base and blob were resident before the call and are counted as the call's.
    state.counters["vmhwm_MiB"] = static_cast<double>(peak - before + base_size + blob_size) / mib;
    state.ResumeTiming();
  }
}

void BM_PatchMemoryBenchArtifact(benchmark::State& state) {
  patch_memory(state, &text_entries);
}
void BM_PatchMemory256MiB(benchmark::State& state) {
  patch_memory(state, &incompressible_entries);
}

BENCHMARK(BM_PatchMemoryBenchArtifact)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchMemory256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
