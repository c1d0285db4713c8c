// The caps that bound the memory and work of one patch attempt. The defaults are the figures the
// artifact staging uses; tests pass small ones.
//
// Plain values; any thread.
#pragma once

#include <cstdint>

namespace launcher::patch {

struct PatchLimits {
  // Most bytes the gzip layer may produce (the patch stream).
  std::uint64_t decompressed_cap = 1'073'741'824;
  // Most bytes of the expected output, of each working image and of the output.
  std::uint64_t work_cap = 2'147'483'648;
  // Most entries of each instruction list of the plan.
  std::uint64_t range_cap = 100'000;
  // Most bsdiff control directives.
  std::uint64_t directive_cap = 1'000'000;

  friend bool operator==(const PatchLimits&, const PatchLimits&) = default;
};

}  // namespace launcher::patch
