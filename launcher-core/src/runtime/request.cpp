/*
 * Validates a runtime request before any disk work. `check_request` tests the game and the
 * descriptor's fields in a fixed order and returns the first refusal, each an InvalidArgument
 * built by `request_refused`. Only when all of these pass does it read the version's major through
 * `runtime_major` and test it against the Java matrix with `matrix_allows`.
 */
#include "runtime/request.hpp"

#include <fmt/format.h>

#include <charconv>

#include "catalog/runtime_checks.hpp"
#include "catalog/syntax.hpp"

namespace launcher::runtime {

namespace {

constexpr std::string_view version_shape_message =
    "runtime version must match MAJOR.MINOR.PATCH[+BUILD] with numeric fields";

// Every refusal passes through here, so each one names the same command (`resolve_command`) with
// only the message differing.
std::unexpected<CoreError> request_refused(std::string message) {
  return std::unexpected(
      CoreError::invalid_argument(std::string(resolve_command), std::move(message)));
}

bool in_java_matrix(std::string_view game) {
  return game == "ostrel" || game == "bava";
}

// Exactly 64 characters from 0-9 and a-f: an uppercase digest, or one 63 or 65 characters long, is
// refused.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::expected<std::uint32_t, CoreError> runtime_major(std::string_view version) {
  // The major is read from the canonical text, not the raw input; for a canonical "17.0.9+9" the
  // text before the first '.' is "17".
  auto canonical = catalog::canonical_runtime_version(version);
  if (!canonical) return request_refused(std::string(version_shape_message));
  const std::string_view major = canonical->substr(0, canonical->find('.'));
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  // The end check refuses trailing non-digits. An out-of-range field sets `ec` to
  // result_out_of_range, so a major above the uint32 range gets the same shape refusal.
  if (ec != std::errc() || end != major.data() + major.size()) {
    return request_refused(std::string(version_shape_message));
  }
  return value;
}

bool matrix_allows(std::string_view game, std::uint32_t major) {
  return in_java_matrix(game) && major == admitted_java_major;
}

std::expected<std::uint32_t, CoreError> check_request(const RuntimeRequest& request) {
  const auto& d = request.descriptor;
  if (!in_java_matrix(request.game)) {
    return request_refused(fmt::format("unknown game '{}': no runtime matrix row", request.game));
  }
  if (d.version.empty()) return request_refused("runtime descriptor has an empty version");
  if (d.url.empty()) return request_refused("runtime descriptor has an empty url");
  if (!is_lower_hex_digest(d.sha256)) {
    return request_refused("runtime descriptor sha256 is not a 64-char hex digest");
  }
  // A size equal to `max_runtime_archive_bytes` passes, because only a strictly larger one is
  // refused.
  if (d.size == 0) return request_refused("runtime descriptor declares zero size");
  if (d.size > max_runtime_archive_bytes) {
    return request_refused(fmt::format("runtime archive size {} exceeds the {} byte limit", d.size,
                                       max_runtime_archive_bytes));
  }
  if (d.files.size() > max_runtime_files) {
    return request_refused(
        fmt::format("runtime inventory exceeds the {} file limit", max_runtime_files));
  }
  // The inventory is judged for the request's OS, so the same file list can pass for one OS and
  // fail for another.
  if (auto inventory = catalog::validate_runtime_inventory(request.os, d.files); !inventory) {
    return request_refused(
        fmt::format("runtime inventory invalid: {}", inventory.error().message()));
  }
  auto major = runtime_major(d.version);
  // The error is passed on unchanged; it already carries the shape message and the command.
  if (!major) return std::unexpected(std::move(major.error()));
  if (!matrix_allows(request.game, *major)) {
    return request_refused(fmt::format(
        "Java {} for {}/{}/{} is not in the supported matrix (Java {} only)", *major, request.game,
        catalog::os_word(request.os), catalog::arch_word(request.arch), admitted_java_major));
  }
  return *major;
}

}  // namespace launcher::runtime
