/*
 * Reads the developer envelope in two passes. The codec first fills DevEnvelope, whose members are
 * all optional. parse_dev_descriptor then judges them in a fixed order (game, host platform, os
 * and arch overrides, then system against runtime), so the first failing check is the one
 * reported. Every refusal goes through envelope_refused, naming dev_resolve_command. The os and
 * arch start as the host's and are replaced only by members that are present.
 */
#include "runtime/dev_descriptor.hpp"

#include <fmt/format.h>

#include "codec/codec.hpp"
#include "install/platform.hpp"
#include "runtime/request.hpp"

namespace launcher::runtime {

namespace {

// The envelope as read, before its members are judged.
struct DevEnvelope {
  // Absent members stay nullopt here; defaults are applied only in parse_dev_descriptor.
  std::optional<std::string> game;
  std::optional<std::string> os;
  std::optional<std::string> arch;
  std::optional<catalog::RuntimeDescriptor> runtime;
  std::optional<bool> system;
};

}  // namespace

}  // namespace launcher::runtime

namespace launcher::codec {

template <>
struct RecordTraits<runtime::DevEnvelope> {
  using R = runtime::DevEnvelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr bool strict = true;
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      field("game", &R::game).optional(),     field("os", &R::os).optional(),
      field("arch", &R::arch).optional(),     field("runtime", &R::runtime).optional(),
      field("system", &R::system).optional(),
  };
};

}  // namespace launcher::codec

namespace launcher::runtime {

namespace {

std::unexpected<CoreError> envelope_refused(std::string message) {
  return std::unexpected(
      CoreError::invalid_argument(std::string(dev_resolve_command), std::move(message)));
}

// Matching is exact and case-sensitive, so "Linux" is refused.
std::expected<catalog::OsName, CoreError> parse_os_name(std::string_view text) {
  if (text == "windows") return catalog::OsName::windows;
  if (text == "linux") return catalog::OsName::linux;
  if (text == "macos") return catalog::OsName::macos;
  return envelope_refused(fmt::format("unknown os '{}': windows/linux/macos", text));
}

}  // namespace

std::expected<catalog::ArchName, CoreError> parse_arch_name(std::string_view text) {
  if (text == "x86_64") return catalog::ArchName::x86_64;
  if (text == "aarch64") return catalog::ArchName::aarch64;
  return envelope_refused(fmt::format("unknown arch '{}': x86_64/aarch64", text));
}

std::expected<DevDescriptor, CoreError> parse_dev_descriptor(std::string_view text) {
  auto envelope = codec::from_text<DevEnvelope>(text);
  if (!envelope) {
    return envelope_refused(
        fmt::format("descriptor is not a runtime envelope: {}", envelope.error().text()));
  }
  // An empty game string counts as missing.
  if (!envelope->game || envelope->game->empty()) {
    return envelope_refused("descriptor needs a game ('bava' or 'ostrel')");
  }
  if (*envelope->game != "ostrel" && *envelope->game != "bava") {
    return envelope_refused(
        fmt::format("unknown game '{}': no runtime matrix row", *envelope->game));
  }
  // The host is read even when os and arch are both given, and a failure here ends the parse.
  auto host = install::current_platform();
  if (!host) return std::unexpected(std::move(host.error()));
  DevDescriptor result;
  result.game = *envelope->game;
  result.os = host->first;
  result.arch = host->second;
  if (envelope->os) {
    auto os = parse_os_name(*envelope->os);
    if (!os) return std::unexpected(std::move(os.error()));
    result.os = *os;
  }
  if (envelope->arch) {
    auto arch = parse_arch_name(*envelope->arch);
    if (!arch) return std::unexpected(std::move(arch.error()));
    result.arch = *arch;
  }
  // Example: system true with os "windows" on a linux host fails below, even though "windows" is a
  // valid name. A false or absent system falls through to the runtime check.
  if (envelope->system.value_or(false)) {
    // Checked before the platform, so system together with runtime is reported as exclusive even
    // off-host.
    if (envelope->runtime) return envelope_refused("'system' and 'runtime' are mutually exclusive");
    if (result.os != host->first || result.arch != host->second) {
      return envelope_refused(fmt::format("system runtime requires the current host platform {}/{}",
                                          catalog::os_word(host->first),
                                          catalog::arch_word(host->second)));
    }
    return result;
  }
  if (!envelope->runtime) {
    return envelope_refused("descriptor needs a runtime descriptor or 'system':true");
  }
  // Moved out of the envelope, which is not used again.
  result.runtime = std::move(envelope->runtime);
  return result;
}

}  // namespace launcher::runtime
