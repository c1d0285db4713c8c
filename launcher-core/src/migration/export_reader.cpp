/*
 * Parses and checks a legacy client's export document. The file is read through the source
 * capability with one byte beyond the limit, then parsed as order-keeping JSON. It must have
 * schema 1 and a game and channel from fixed sets; profile, timestamp and settings are optional.
 * Blob entries are filtered one by one, and a bad entry is counted rather than failing the export.
 * Every refusal is an ExportProblem value with status "not_migrated", never a CoreError.
 */
#include "migration/export_reader.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>

#include "codec/codec.hpp"

namespace launcher::migration {
namespace {

constexpr std::size_t export_path_limit = 1024;
constexpr std::size_t export_digest_length = 64;

// A JSON integer of at least 0; negative, fractional and exponent numbers are not.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::ordered_json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> export_digest(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string digest = value.get<std::string>();
  if (digest.size() != export_digest_length) return std::nullopt;
  // Each character is checked and lowered in the same pass, so an upper-case digest is accepted
  // and stored lower-case, matching the form entries promise.
  for (auto& c : digest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digest;
}

std::optional<ExportArtifactEntry> export_entry(const nlohmann::ordered_json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto* path = member(entry, "path");
  const auto* sha256 = member(entry, "sha256");
  const auto* size = member(entry, "size");
  // All three members must be present; a missing one drops the entry instead of defaulting it.
  if (path == nullptr || sha256 == nullptr || size == nullptr) return std::nullopt;
  if (!path->is_string() || !export_rel_path_ok(path->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  auto digest = export_digest(*sha256);
  const auto bytes = non_negative_integer(*size);
  if (!digest || !bytes) return std::nullopt;
  return ExportArtifactEntry{path->get<std::string>(), std::move(*digest), *bytes};
}

}  // namespace

ExportProblem export_problem(std::string message) {
  return {"not_migrated", std::move(message)};
}

bool export_rel_path_ok(std::string_view path) {
  if (path.empty() || path.size() > export_path_limit) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return false;
  }
  // Drive prefix: an ASCII letter followed by ':', so "C:foo" is refused. The < 0x80 test keeps a
  // locale's non-ASCII letters from being taken for a drive letter.
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 &&
      static_cast<unsigned char>(path[0]) < 0x80 && path[1] == ':') {
    return false;
  }
  if (path.starts_with("~/")) return false;
  std::size_t start = 0;
  // Walks the components between slashes. For "a/b" it sees "a", then "b", and returns true at the
  // last one. "a//b" yields an empty middle component and "a/" an empty last one, so both are
  // refused.
  while (true) {
    const auto slash = path.find('/', start);
    const auto component =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<ExportArtifact, ExportProblem> parse_export(std::string_view bytes) {
  auto parsed = codec::from_text<nlohmann::ordered_json>(bytes);
  if (!parsed) {
    return std::unexpected(export_problem(
        fmt::format("export is not JSON ({}): NOT MIGRATED", parsed.error().text())));
  }
  const auto& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(export_problem("export must be a JSON object"));
  const auto* schema_value = member(doc, "schema");
  // A missing or non-integer schema gets one message; a valid integer other than 1 gets its own
  // message naming the number.
  const auto schema = schema_value ? non_negative_integer(*schema_value) : std::nullopt;
  if (!schema) return std::unexpected(export_problem("export lacks a numeric schema"));
  if (*schema != 1) {
    return std::unexpected(
        export_problem(fmt::format("unknown export schema {}: NOT MIGRATED", *schema)));
  }
  const auto* game = member(doc, "game");
  if (game == nullptr || !game->is_string()) {
    return std::unexpected(export_problem("export lacks a game"));
  }
  const auto* channel = member(doc, "channel");
  if (channel == nullptr || !channel->is_string()) {
    return std::unexpected(export_problem("export lacks a channel"));
  }
  ExportArtifact out;
  out.game = game->get<std::string>();
  out.channel = channel->get<std::string>();
  if (const auto* profile = member(doc, "profile"); profile && profile->is_string()) {
    out.profile = profile->get<std::string>();
  }
  // A present but non-integer exported_at becomes 0, the same as an absent one, rather than
  // refusing the export.
  if (const auto* at = member(doc, "exported_at"))
    out.exported_at = non_negative_integer(*at).value_or(0);
  // A settings member that is not an object is ignored, leaving the default empty object.
  if (const auto* settings = member(doc, "settings"); settings && settings->is_object()) {
    out.settings = *settings;
  }
  std::size_t malformed = 0;
  if (const auto* artifacts = member(doc, "artifacts"); artifacts && artifacts->is_array()) {
    for (const auto& entry : *artifacts) {
      if (auto ok = export_entry(entry)) {
        out.artifacts.push_back(std::move(*ok));
      } else {
        ++malformed;
      }
    }
  }
  if (malformed > 0) {
    spdlog::warn("migration export lists {} malformed blob entries; skipping (never opening)",
                 malformed);
  }
  // Game and channel are checked after the entries, so the malformed-entry warning is logged even
  // for an export refused here.
  if (out.game != "ostrel" && out.game != "bava") {
    return std::unexpected(
        export_problem(fmt::format("export names unknown game '{}': NOT MIGRATED", out.game)));
  }
  if (out.channel != "live" && out.channel != "beta") {
    return std::unexpected(export_problem(
        fmt::format("export names unknown channel '{}': NOT MIGRATED", out.channel)));
  }
  return out;
}

std::expected<ExportArtifact, ExportProblem> read_export_unbound(const SourceCap& cap) {
  // Reads one byte past the limit: a longer result proves the file is oversize, while a file of
  // exactly the limit is read whole and accepted.
  auto bytes =
      cap.read_rel(export_file_name, SourceReadKind::ExportRead, legacy_document_limit + 1);
  if (!bytes || bytes->size() > legacy_document_limit) {
    // Only NotFound reads as "missing"; any other read error, or an oversize file, reads as
    // "unreadable".
    const bool missing = !bytes && bytes.error().kind() == files::IoErrorKind::NotFound;
    return std::unexpected(export_problem(fmt::format(
        "client export unavailable ({}): NOT MIGRATED", missing ? "missing" : "unreadable")));
  }
  return parse_export(*bytes);
}

std::expected<ExportArtifact, ExportProblem> read_export_artifact(const SourceCap& cap,
                                                                  std::string_view game,
                                                                  std::string_view channel) {
  auto found = read_export_unbound(cap);
  if (!found) return found;
  // Both names must match exactly, so an export naming bava/beta under a source classified
  // ostrel/live is refused, even though each name is valid alone.
  if (found->game != game || found->channel != channel) {
    return std::unexpected(export_problem(
        fmt::format("export binds {}/{} but the source classifies as {}/{}: NOT MIGRATED",
                    found->game, found->channel, game, channel)));
  }
  return found;
}

}  // namespace launcher::migration
