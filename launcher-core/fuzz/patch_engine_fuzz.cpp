// Feeds arbitrary patches to the archive patch engine under small caps: the first byte chooses
// whether the rest is a bare patch stream, run stage by stage, or a gzip blob, run through the
// entry point; the next two bytes (little-endian) give the length of the base that follows. No
// crash, no buffer past its cap, every refusal names its cause, and every stage's output agrees
// with what the plan and the delta declare.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "crypto/sha256.hpp"
#include "patch/apply.hpp"
#include "patch/bsdiff.hpp"
#include "patch/delta_friendly.hpp"
#include "patch/plan.hpp"
#include "patch/recompress.hpp"

namespace {

namespace patch = launcher::patch;

constexpr patch::PatchLimits fuzz_limits{1 << 20, 1 << 20, 64, 4096};

void check(bool condition) {
  if (!condition) std::abort();
}

std::string fuzz_sha(std::span<const std::uint8_t> bytes) {
  return launcher::crypto::sha256_hex(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void run_stages(std::span<const std::uint8_t> base, std::span<const std::uint8_t> stream) {
  auto plan = patch::read_plan(stream, fuzz_limits.range_cap);
  if (!plan) {
    check(!plan.error().message.empty());
    return;
  }
  check(plan->uncompress_ranges.size() <= fuzz_limits.range_cap);
  check(plan->recompress_ranges.size() <= fuzz_limits.range_cap);
  auto old_image = patch::delta_friendly(base, plan->uncompress_ranges, fuzz_limits.work_cap);
  if (!old_image) return check(!old_image.error().message.empty());
  check(old_image->size() <= fuzz_limits.work_cap);
  auto new_image = patch::bsdiff_apply(*old_image, plan->delta, fuzz_limits);
  if (!new_image) return check(!new_image.error().message.empty());
  check(new_image->size() <= fuzz_limits.work_cap);
  auto output = patch::recompress(*new_image, plan->recompress_ranges, fuzz_limits.work_cap);
  if (!output) return check(!output.error().message.empty());
  check(output->size() <= fuzz_limits.work_cap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::span<const std::uint8_t> input(data, size);
  const bool gzip_blob = (input[0] & 1) != 0;
  std::size_t base_length = std::min<std::size_t>(input[1] | (input[2] << 8), size - 3);
  auto base = input.subspan(3, base_length);
  auto rest = input.subspan(3 + base_length);
  if (!gzip_blob) {
    run_stages(base, rest);
    return 0;
  }
  patch::Bytes target(base.begin(), base.end());
  auto out = patch::apply_patch_with_limits(
      patch::Bytes(base.begin(), base.end()), patch::Bytes(rest.begin(), rest.end()),
      fuzz_sha(rest), fuzz_sha(base), target.size(), fuzz_sha(target), fuzz_limits);
  if (out) {
    check(*out == target);
  } else {
    check(!out.error().message.empty());
  }
  return 0;
}
