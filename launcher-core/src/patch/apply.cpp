#include "patch/apply.hpp"

namespace launcher::patch {

PatchOutcome apply_patch_with_limits(Bytes, Bytes, std::string_view, std::string_view,
                                     std::uint64_t, std::string_view, const PatchLimits&) {
  return std::unexpected(PatchError{"patch engine not available", PatchErrorKind::Unsupported});
}

}  // namespace launcher::patch
