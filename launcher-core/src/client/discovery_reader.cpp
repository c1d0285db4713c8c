/*
 * Reads and judges the owner's discovery file for a client. read_validated_discovery parses the
 * record and keeps two failures apart. A file not yet usable is an IpcError, so
 * connect_with_deadline keeps polling. A record naming the wrong flavour or protocol is an
 * InvalidArgument, which stops the wait. After a failed wait, describe_wait_observation summarises
 * what the discovery and lock files showed, using the lenient discovery_state reader, which never
 * fails.
 */
#include "client/discovery_reader.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "codec/utf8.hpp"

namespace launcher::client {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view discovery_command = "discovery";
constexpr std::string_view unknown_value = "?";

// The whole file as UTF-8 text, or none.
std::optional<std::string> read_text(const fs::path& path) {
  // An open failure, a stream error during the copy or invalid UTF-8 all read as absent, so
  // callers never see partial or undecodable text.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = out.str();
  if (!codec::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string discovery_state(const fs::path& file) {
  const auto text = read_text(file);
  if (!text) return "owner-ipc.json missing";
  auto value = codec::from_text<nlohmann::ordered_json>(*text);
  if (!value) return fmt::format("owner-ipc.json unparsable ({})", value.error().text());
  // Each field stays "?" when the record is not an object or the field is missing or of another
  // type; pid counts only as an unsigned number.
  std::string endpoint(unknown_value), epoch(unknown_value), pid(unknown_value);
  if (value->is_object()) {
    if (auto it = value->find("endpoint"); it != value->end() && it->is_string()) {
      endpoint = it->get<std::string>();
    }
    if (auto it = value->find("epoch"); it != value->end() && it->is_string()) {
      epoch = it->get<std::string>();
    }
    if (auto it = value->find("pid"); it != value->end() && it->is_number_unsigned()) {
      pid = std::to_string(it->get<std::uint64_t>());
    }
  }
  return fmt::format("owner-ipc.json present (endpoint {}, epoch {}, pid {})", endpoint, epoch,
                     pid);
}

}  // namespace

std::expected<owner::IpcInfo, CoreError> read_validated_discovery(
    const fs::path& data_root, std::string_view expected_flavor) {
  const auto file = data_root / owner::discovery_file_name;
  const auto text = read_text(file);
  // An unreadable or non-UTF-8 file is reported as missing too.
  if (!text) {
    return std::unexpected(CoreError::ipc_error(
        fmt::format("No active core owner found (missing {})", file.string())));
  }
  auto info = codec::from_text<owner::IpcInfo>(*text);
  if (!info) {
    return std::unexpected(CoreError::ipc_error(fmt::format(
        "owner discovery at {} is not yet valid JSON: {}", file.string(), info.error().text())));
  }
  // Flavour is compared before protocol version, so a record wrong on both reports the flavour.
  if (info->flavor != expected_flavor) {
    return std::unexpected(CoreError::invalid_argument(
        std::string(discovery_command),
        fmt::format("owner flavor mismatch: discovery advertises '{}', expected '{}'", info->flavor,
                    expected_flavor)));
  }
  if (info->protocol_version != client_protocol_version) {
    return std::unexpected(CoreError::invalid_argument(
        std::string(discovery_command),
        fmt::format("unsupported IPC protocol {} (this client speaks {})", info->protocol_version,
                    client_protocol_version)));
  }
  return std::move(*info);
}

std::string describe_wait_observation(const fs::path& data_root, bool saw_valid_record,
                                      const std::optional<std::string>& last_attempt) {
  const std::string_view readiness =
      saw_valid_record ? "discovery was published but the owner never answered readiness"
                       : "no daemon ever published discovery";
  struct stat st {};
  // Only the lock file's existence is checked, not who holds it.
  const bool lock_present = ::stat((data_root / owner::owner_lock_file_name).c_str(), &st) == 0;
  return fmt::format("{}; {}; {} ({})", readiness,
                     discovery_state(data_root / owner::discovery_file_name),
                     lock_present ? "owner.lock present" : "owner.lock missing",
                     last_attempt.value_or("no attempts recorded"));
}

}  // namespace launcher::client
