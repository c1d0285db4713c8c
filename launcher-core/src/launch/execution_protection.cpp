/*
 * Maps an operating-system word to a fixed description of what a launch seals and which gaps
 * remain, and reports the word this build was compiled for. Each residual is a constant sentence
 * picked per platform; only an unknown word gets a formatted one naming it. Passing
 * `build_os_word()` to `execution_protection_for` always reaches one of the three known branches.
 */
#include "launch/execution_protection.hpp"

#include <fmt/format.h>

namespace launcher::launch {
namespace {

constexpr std::string_view residual_chmod_only_snapshot =
    "snapshot classpaths are chmod-only (no sealed execution storage): post-check snapshot writes "
    "can reach execution";
constexpr std::string_view residual_runtime_race =
    "runtime executable and libraries are not sealed: same-user chmod+modify between the final "
    "re-verification and exec (or a library swap before the JVM loads it) is not covered";
constexpr std::string_view residual_runtime_unsealed =
    "runtime executable and libraries are not sealed";
constexpr std::string_view residual_mac_adoption =
    "macOS owner-loss-at-publication adoption unverified";
constexpr std::string_view residual_owner_bound_logs =
    "log transport is owner-bound pump threads: owner loss breaks adopted logging";

}  // namespace

// Fields are in declaration order: sealed JAR inputs, sealed runtime, owner-independent transport,
// then residuals. Linux is the only case with sealed JAR inputs; macOS keeps owner-independent
// transport; Windows gives none of the three.
ExecutionProtection execution_protection_for(std::string_view os) {
  if (os == "linux") {
    return {true, false, true, {std::string(residual_runtime_race)}};
  }
  if (os == "macos") {
    return {false,
            false,
            true,
            {std::string(residual_chmod_only_snapshot), std::string(residual_runtime_unsealed),
             std::string(residual_mac_adoption)}};
  }
  if (os == "windows") {
    return {false,
            false,
            false,
            {std::string(residual_chmod_only_snapshot), std::string(residual_runtime_unsealed),
             std::string(residual_owner_bound_logs)}};
  }
  return {
      false, false, false, {fmt::format("unsupported platform '{}': no execution guarantees", os)}};
}

// Chosen by the preprocessor: any target that is neither Apple nor _WIN32 reports "linux",
// whichever Unix it actually is.
std::string_view build_os_word() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace launcher::launch
