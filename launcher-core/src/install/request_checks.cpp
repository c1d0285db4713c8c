/*
 * Checks an install request before anything touches the disk, returning on the first failure. Most
 * failures are InvalidArgument errors tagged "install_update"; the provenance check instead
 * reports an Io error that names the caller's label.
 */
#include "install/request_checks.hpp"

#include <fmt/format.h>

namespace launcher::install {

CoreError invalid_arg(std::string message) {
  return CoreError::invalid_argument("install_update", std::move(message));
}

std::expected<void, CoreError> check_op_id(std::string_view operation_id) {
  // The explicit length 3 keeps the zero byte in the set; built from the literal alone, the view
  // would stop before it.
  const bool unsafe =
      operation_id.empty() || operation_id == "." || operation_id == ".." ||
      operation_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (unsafe) return std::unexpected(invalid_arg("operation_id is not a safe staging name"));
  return {};
}

std::expected<void, CoreError> check_input_provenance(const catalog::GameManifest& manifest,
                                                      const trust::InstallReceipt& receipt,
                                                      std::string_view label) {
  // All four must match; a receipt for the same game and channel but another release sequence is
  // refused.
  if (receipt.schema != 1 || receipt.game != manifest.game || receipt.channel != manifest.channel ||
      receipt.release_sequence != manifest.release_sequence) {
    return std::unexpected(
        CoreError::io(fmt::format("{} input receipt does not match the verified manifest", label)));
  }
  return {};
}

std::expected<void, CoreError> check_limits(ArtifactList artifacts, const InstallLimits& limits) {
  // The count is checked first, so a list that is too long is refused before any size is looked
  // at.
  if (artifacts.size() > limits.max_artifacts) {
    return std::unexpected(invalid_arg(fmt::format("artifact count {} exceeds the {} file limit",
                                                   artifacts.size(), limits.max_artifacts)));
  }
  std::uint64_t total = 0;
  for (const auto& artifact : artifacts) {
    if (artifact.size > limits.max_artifact_bytes) {
      return std::unexpected(invalid_arg(fmt::format("artifact size {} exceeds the {} byte limit",
                                                     artifact.size, limits.max_artifact_bytes)));
    }
    total += artifact.size;  // cannot wrap: at most 10,000 (or the cap) sizes each capped
  }
  // The limits are inclusive: a total exactly equal to max_install_bytes passes.
  if (total > limits.max_install_bytes) {
    return std::unexpected(invalid_arg(fmt::format("install output {} exceeds the {} byte limit",
                                                   total, limits.max_install_bytes)));
  }
  return {};
}

}  // namespace launcher::install
